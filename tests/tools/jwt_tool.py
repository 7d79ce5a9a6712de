#!/usr/bin/python3
"""Makes signing keys, a JSON Web Key Set and tokens for the identity tests, with PyJWT (an
implementation independent of the service's own verifier).

stdin: {"tokens": {"name": {"alg": "RS256"|"ES256"|"HS256", "kid": "...", "secret": "...",
                            "claims": {...}, "exp_in": seconds, "nbf_in": seconds,
                            "header_alg": "override the header's alg"}}}
stdout: {"jwks": {...}, "tokens": {"name": "<token>"}}
"""
import base64
import hashlib
import hmac
import json
import sys
import time

import jwt
from cryptography.hazmat.primitives.asymmetric import ec, rsa
from jwt.algorithms import ECAlgorithm, RSAAlgorithm

spec = json.load(sys.stdin)
rsa_key = rsa.generate_private_key(public_exponent=65537, key_size=2048)
ec_key = ec.generate_private_key(ec.SECP256R1())
rsa_jwk = json.loads(RSAAlgorithm.to_jwk(rsa_key.public_key()))
rsa_jwk.update({"kid": "rsa-1", "alg": "RS256", "use": "sig"})
ec_jwk = json.loads(ECAlgorithm.to_jwk(ec_key.public_key()))
ec_jwk.update({"kid": "ec-1", "alg": "ES256", "use": "sig"})

tokens = {}
now = int(time.time())
for name, t in spec.get("tokens", {}).items():
    claims = dict(t.get("claims", {}))
    if "exp_in" in t:
        claims["exp"] = now + t["exp_in"]
    if "nbf_in" in t:
        claims["nbf"] = now + t["nbf_in"]
    headers = {"kid": t["kid"]} if "kid" in t else None
    alg = t["alg"]
    key = {"RS256": rsa_key, "ES256": ec_key}.get(alg, t.get("secret", ""))
    token = jwt.encode(claims, key, algorithm=alg, headers=headers)
    if "header_alg" in t:
        # Claims another algorithm in the header than the HMAC that actually signs it.
        header = {"alg": t["header_alg"], "typ": "JWT"}
        if "kid" in t:
            header["kid"] = t["kid"]
        def b64(data):
            return base64.urlsafe_b64encode(data).rstrip(b"=").decode()
        signing_input = b64(json.dumps(header).encode()) + "." + b64(json.dumps(claims).encode())
        sig = hmac.new(t.get("secret", "x").encode(), signing_input.encode(), hashlib.sha256).digest()
        token = signing_input + "." + b64(sig)
    tokens[name] = token

print(json.dumps({"jwks": {"keys": [rsa_jwk, ec_jwk]}, "tokens": tokens}))
