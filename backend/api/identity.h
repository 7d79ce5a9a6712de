// Request identity. Local mode: every caller is the one local user and credentials are ignored.
// Hosted identity (supabase_jwt_secret set): a bearer token is required and its subject scopes
// the caller's records. Also the admin gate of the maintenance routes.
#pragma once

#include <string>

#include "http/router.h"

namespace kesto::api {

struct LocalUser {
  std::string id;
  std::string display_name;
};

// Resolves the caller; throws HttpError 401 ("Authorization header required" /
// "Invalid token: <reason>") under hosted identity.
LocalUser get_current_user(const http::Request& req);

// Verifies a bearer token as get_current_user does (shared with the voice socket, which gets the
// token in its first message). Throws HttpError 401.
LocalUser verify_token(const std::string& token);

// Admin gate: open in local mode; under hosted identity 503 "admin_not_configured" without an
// admin token, 401 "Admin token required" for a wrong or missing one (compared in constant time).
void require_admin(const http::Request& req);

// Route dependency that resolves the caller before validation and the handler run.
http::Dependency current_user();
// The caller resolved by current_user() for this request.
const LocalUser& user_of(const http::Request& req);

// For tests: forget the key-set client (its address is fixed by its first use).
void reset_identity_for_tests();

}  // namespace kesto::api
