/*
 * Runs HTTP requests through libcurl, one handle per call, and either collects the body or passes
 * it on in chunks. Both ways fill a Transfer, let make_handle set the options and then block in
 * perform(), while curl calls back with that Transfer for headers, body and progress. A callback
 * that ends the transfer records the reason there, and perform() turns it into an early end, a
 * NetError or the callback's own exception. stream_request builds on this and separates good
 * answers from bad ones by status.
 */
#include "net/http_client.h"

#include "text.h"

#include <curl/curl.h>
#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <memory>
#include <mutex>

namespace kesto::net {
namespace {

void global_init() {
  // curl's global set-up must precede the first handle; call_once also makes clients constructed
  // at the same time wait for it.
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct CurlDeleter {
  void operator()(CURL* h) const { curl_easy_cleanup(h); }
};
struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
struct MimeDeleter {
  void operator()(curl_mime* m) const { curl_mime_free(m); }
};

// State shared with curl's C callbacks. Exceptions never cross them: a callback that throws is
// caught, remembered, and rethrown after curl returns.
struct Transfer {
  using Clock = std::chrono::steady_clock;

  HttpResponse response;
  // Null for a collected request. Both write_cb and perform() tell the two modes apart by this
  // pointer.
  const ChunkCallback* on_chunk = nullptr;
  const HeadersCallback* on_headers = nullptr;
  const HttpRequest* request = nullptr;
  // Points into the client, which must therefore outlive the transfer.
  const std::atomic<bool>* client_closed = nullptr;
  bool headers_delivered = false;
  bool stopped = false;    // a callback asked to stop
  bool cancelled = false;  // the request's `cancelled` predicate answered true
  bool closed = false;     // the client was closed under the transfer
  bool idle_expired = false;
  std::exception_ptr error;
  CURL* handle = nullptr;
  // Idle watch: the byte counts last seen and when they last moved.
  curl_off_t last_down = -1;
  // No real count equals -1, so the first progress call registers as activity.
  curl_off_t last_up = -1;
  Clock::time_point last_activity = Clock::now();

  // Called at the first body bytes, or after the transfer when the body was empty. By then the
  // headers of followed redirects have been replaced by those of the final answer. The flag keeps
  // the callback from running twice.
  bool deliver_headers() {
    if (headers_delivered) return true;
    headers_delivered = true;
    // perform() reads the status after the transfer, which is too late for a stream's callback.
    curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &response.status);
    if (on_headers != nullptr && *on_headers)
      return (*on_headers)(response.status, response.headers);
    return true;
  }
};

size_t header_cb(char* data, size_t size, size_t nitems, void* userp) {
  auto* t = static_cast<Transfer*>(userp);
  std::string_view line(data, size * nitems);
  if (line.rfind("HTTP/", 0) == 0) {
    t->response.headers.clear();  // a new answer after a redirect or "100 Continue"
    return size * nitems;
  }
  // Splits at the first colon, so a value such as "10:20" stays whole. The blank line that ends
  // the headers has no colon and is skipped. Repeated names stay as separate entries.
  auto colon = line.find(':');
  if (colon != std::string_view::npos) {
    t->response.headers.emplace_back(text::trim(line.substr(0, colon)),
                                     text::trim(line.substr(colon + 1)));
  }
  return size * nitems;
}

size_t write_cb(char* data, size_t size, size_t nmemb, void* userp) {
  auto* t = static_cast<Transfer*>(userp);
  const size_t n = size * nmemb;
  try {
    if (t->on_chunk == nullptr) {
      t->response.body.append(data, n);
      return n;
    }
    if (!t->deliver_headers()) {
      t->stopped = true;
      // A count other than n makes curl fail with CURLE_WRITE_ERROR; together with `stopped`,
      // perform() takes that as a wanted end.
      return 0;
    }
    if (!(*t->on_chunk)(std::string_view(data, n))) {
      t->stopped = true;
      return 0;  // makes curl abort the transfer
    }
    return n;
  } catch (...) {
    t->error = std::current_exception();
    return 0;
  }
}

// Progress callback: the idle time-out, the request's cancellation and the client's close. Called
// by curl at least once a second, also while nothing arrives.
int xferinfo_cb(void* userp, curl_off_t dltotal, curl_off_t dlnow, curl_off_t ultotal,
                curl_off_t ulnow) {
  (void)dltotal;
  (void)ultotal;
  auto* t = static_cast<Transfer*>(userp);
  try {
    if (t->client_closed != nullptr && t->client_closed->load()) {
      t->closed = true;
      return 1;
    }
    // Runs on the thread that performs the transfer, so a slow predicate holds the transfer up.
    if (t->request->cancelled && t->request->cancelled()) {
      t->cancelled = true;
      return 1;
    }
  } catch (...) {
    t->error = std::current_exception();
    return 1;
  }
  auto now = Transfer::Clock::now();
  // Movement in either direction counts, so a long upload does not expire while the server is
  // still silent.
  if (dlnow != t->last_down || ulnow != t->last_up) {
    t->last_down = dlnow;
    t->last_up = ulnow;
    t->last_activity = now;
  } else if (t->request->idle_timeout && now - t->last_activity >= *t->request->idle_timeout) {
    t->idle_expired = true;
    return 1;
  }
  return 0;
}

// The handle keeps pointers to the Transfer, the header list, the multipart form and the request's
// body, so all of them must live until the transfer is over. Callers declare the list and the form
// before the handle, which makes the handle go first. curl copies string options such as the URL,
// so locals will do for those.
std::unique_ptr<CURL, CurlDeleter> make_handle(const HttpRequest& req, const std::string& ua,
                                               Transfer& t,
                                               std::unique_ptr<curl_slist, SlistDeleter>& headers,
                                               std::unique_ptr<curl_mime, MimeDeleter>& mime) {
  std::unique_ptr<CURL, CurlDeleter> h(curl_easy_init());
  if (!h) throw NetError("cannot create a curl handle");
  CURL* c = h.get();
  t.handle = c;
  std::string url = build_url(req.url, req.query);
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  // Keeps curl from using signals for its time-outs, which would not suit a process with several
  // threads.
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, req.follow_redirects ? 1L : 0L);
  curl_easy_setopt(c, CURLOPT_MAXREDIRS, 10L);
  long long connect_ms = req.connect_timeout.count();
  if (req.idle_timeout) {
    curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, 0L);  // no cap on the whole transfer
  } else {
    curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(req.timeout.count()));
    // A short total cap also shortens connecting: with 10 s to connect and 3 s in all, connecting
    // gets 3 s.
    connect_ms = std::min<long long>(connect_ms, req.timeout.count());
  }
  // At least 1 ms, because 0 would select curl's own default instead of a short limit.
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS,
                   static_cast<long>(std::max<long long>(connect_ms, 1)));
  t.request = &req;
  // Without this curl does not call the progress function, and idle time-out, cancellation and
  // close would all go unnoticed.
  curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, xferinfo_cb);
  curl_easy_setopt(c, CURLOPT_XFERINFODATA, &t);
  curl_easy_setopt(c, CURLOPT_ACCEPT_ENCODING, "");  // gzip/deflate/br when the server offers it
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, header_cb);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, write_cb);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &t);
  bool has_ua = false;
  curl_slist* list = nullptr;
  for (const auto& [k, v] : req.headers) {
    if (text::iequals(k, "User-Agent")) has_ua = true;
    // curl_slist_append copies the text, so the temporary may go.
    list = curl_slist_append(list, (k + ": " + v).c_str());
  }
  // No "Expect: 100-continue" round trip for uploads.
  list = curl_slist_append(list, "Expect:");
  // curl does not take ownership of the list; the caller's pointer frees it after the transfer.
  headers.reset(list);
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, list);
  if (!has_ua) curl_easy_setopt(c, CURLOPT_USERAGENT, ua.c_str());

  // Files or form fields take precedence: req.body is not sent when either is present.
  if (!req.files.empty() || !req.form_fields.empty()) {
    mime.reset(curl_mime_init(c));
    for (const auto& [name, value] : req.form_fields) {
      curl_mimepart* part = curl_mime_addpart(mime.get());
      curl_mime_name(part, name.c_str());
      curl_mime_data(part, value.data(), value.size());
    }
    for (const auto& f : req.files) {
      curl_mimepart* part = curl_mime_addpart(mime.get());
      curl_mime_name(part, f.name.c_str());
      curl_mime_filename(part, f.filename.c_str());
      if (!f.content_type.empty()) curl_mime_type(part, f.content_type.c_str());
      curl_mime_data(part, f.data.data(), f.data.size());
    }
    curl_easy_setopt(c, CURLOPT_MIMEPOST, mime.get());
  } else if (req.method != "GET" && req.method != "HEAD") {
    // curl keeps this pointer without copying the bytes. The explicit size lets a body contain
    // zero bytes. The option also switches the handle to POST, so other methods are renamed below.
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, req.body.data());
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body.size()));
  }
  if (req.method == "HEAD") {
    // Merely renaming the method to HEAD would leave curl waiting for a body.
    curl_easy_setopt(c, CURLOPT_NOBODY, 1L);
  } else if (req.method != "GET" && req.method != "POST") {
    // Replaces just the method's name; a body set above is still sent.
    curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, req.method.c_str());
  }
  return h;
}

void perform(CURL* c, Transfer& t) {
  // Restarts the idle clock so that time spent on set-up does not count.
  t.last_activity = Transfer::Clock::now();
  CURLcode rc = curl_easy_perform(c);
  // Comes first because curl's own code would say only that a callback aborted the transfer.
  if (t.error) std::rethrow_exception(t.error);
  // Skips the status query below; deliver_headers stored the status before the callback could ask
  // to stop.
  if (rc == CURLE_WRITE_ERROR && t.stopped) return;
  if (rc == CURLE_ABORTED_BY_CALLBACK) {
    // A closed client is an error for streams too, unlike a cancelled request.
    if (t.closed) {
      NetError err("client closed");
      err.cancelled = true;
      throw err;
    }
    if (t.cancelled) {
      if (t.on_chunk != nullptr) {  // a stream reports the stop as an early end
        // If this happens before the first chunk, the status is still 0 and the header callback
        // has not run.
        t.stopped = true;
        return;
      }
      NetError err("request cancelled");
      err.cancelled = true;
      throw err;
    }
    if (t.idle_expired) {
      // The count is in milliseconds: 120000 reads as "120 s".
      NetError err(fmt::format("request failed: nothing received for {:g} s",
                               static_cast<double>(t.request->idle_timeout->count()) / 1000.0));
      err.timed_out = true;
      throw err;
    }
  }
  if (rc != CURLE_OK) {
    // These codes mean that no connection was made. Running out of time while connecting is
    // reported as timed_out instead, not as connect_failed.
    const bool no_connection = rc == CURLE_COULDNT_CONNECT || rc == CURLE_COULDNT_RESOLVE_HOST ||
                               rc == CURLE_COULDNT_RESOLVE_PROXY;
    NetError err(std::string(no_connection ? "connect error: " : "request failed: ") +
                 curl_easy_strerror(rc));
    err.timed_out = rc == CURLE_OPERATION_TIMEDOUT;
    err.connect_failed = no_connection;
    throw err;
  }
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &t.response.status);
  char* effective = nullptr;
  curl_easy_getinfo(c, CURLINFO_EFFECTIVE_URL, &effective);
  // The string belongs to the handle, so it is copied before the handle is cleaned up.
  if (effective != nullptr) t.response.effective_url = effective;
}

}  // namespace

std::optional<std::string> HttpResponse::header(std::string_view name) const {
  // The first match wins when a header is repeated.
  for (const auto& [k, v] : headers)
    if (text::iequals(k, name)) return v;
  return std::nullopt;
}

HttpClient::HttpClient(std::string user_agent) : user_agent_(std::move(user_agent)) {
  global_init();
}

HttpClient::~HttpClient() = default;

HttpResponse HttpClient::request(const HttpRequest& req) const {
  if (closed()) throw NetError("client closed");
  Transfer t;
  t.client_closed = &closed_;
  std::unique_ptr<curl_slist, SlistDeleter> headers;
  std::unique_ptr<curl_mime, MimeDeleter> mime;
  auto h = make_handle(req, user_agent_, t, headers, mime);
  // An HTTP error status comes back as a normal response; callers who want an exception use
  // raise_for_status.
  perform(h.get(), t);
  return std::move(t.response);
}

StreamResult HttpClient::stream(const HttpRequest& req, const ChunkCallback& on_chunk,
                                const HeadersCallback& on_headers) const {
  if (closed()) throw NetError("client closed");
  Transfer t;
  t.client_closed = &closed_;
  t.on_chunk = &on_chunk;
  t.on_headers = &on_headers;
  std::unique_ptr<curl_slist, SlistDeleter> headers;
  std::unique_ptr<curl_mime, MimeDeleter> mime;
  auto h = make_handle(req, user_agent_, t, headers, mime);
  perform(h.get(), t);
  // Skipped after a stop, so a stream cancelled before its first chunk reports no status.
  if (!t.stopped) t.deliver_headers();  // an empty body still reports its status
  return {t.response.status, t.stopped};
}

std::string url_escape(std::string_view text) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size() * 3);
  // Bytes are taken as unsigned so that the shift below yields an index from 0 to 15 for non-ASCII
  // bytes too. '&' (0x26) becomes "%26", a blank "%20".
  for (unsigned char c : text) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(hex[c >> 4]);
      out.push_back(hex[c & 15]);
    }
  }
  return out;
}

std::string build_url(const std::string& url, const QueryList& query) {
  if (query.empty()) return url;
  std::string out = url;
  // A URL that already has a query is extended: "/a?x=1" with y=2 gives "/a?x=1&y=2".
  out.push_back(url.find('?') == std::string::npos ? '?' : '&');
  bool first = true;
  for (const auto& [k, v] : query) {
    if (!first) out.push_back('&');
    first = false;
    out += url_escape(k);
    out.push_back('=');
    out += url_escape(v);
  }
  return out;
}

void raise_for_status(const HttpResponse& res) {
  if (res.status >= 400) throw HttpStatusError(res.status, res.body);
}

StreamedAnswer stream_request(const HttpClient& http, const HttpRequest& req,
                              const ChunkCallback& on_chunk,
                              const std::function<bool(long status)>& on_status) {
  // Lives outside the try block so that a failure can carry the status and error text received so
  // far.
  StreamedAnswer answer;
  try {
    const StreamResult result = http.stream(
        req,
        [&](std::string_view chunk) {
          // The status callback below runs before the first chunk, so the status is already known
          // here.
          if (!answer.good()) {
            if (answer.error_body.size() < ERROR_BODY_LIMIT)
              answer.error_body.append(
                  chunk.substr(0, ERROR_BODY_LIMIT - answer.error_body.size()));
            // The transfer goes on past the limit and the excess is dropped, so an overlong error
            // body does not count as stopped early.
            return true;
          }
          return on_chunk(chunk);
        },
        [&](long status, const HeaderList&) {
          answer.status = status;
          return on_status ? on_status(status) : true;
        });
    answer.stopped_early = result.stopped_early;
  } catch (const NetError& e) {
    throw StreamFailed(e, std::move(answer));
  }
  return answer;
}

}  // namespace kesto::net
