#!/usr/bin/env python3
"""Writes tests/fixtures/object_store_signing_vectors.json: expected values of the object store's
TOS4-HMAC-SHA256 signing, computed here with Python's hmac and hashlib alone, independently of the C++ code.

Run it again only when the signing rules change; the output is committed and the tests never run Python.
The keys below are dummies that sign nothing real.
"""
import datetime
import hashlib
import hmac
import json
import pathlib

REGION = "cn-shanghai"
SERVICE = "tos"
ALGORITHM = "TOS4-HMAC-SHA256"
ACCESS_KEY_ID = "AKLTdummyaccesskeyid000000000000000000000000000"
SECRET_ACCESS_KEY = "ZHVtbXktc2VjcmV0LWFjY2Vzcy1rZXktZm9yLXNpZ25pbmctdmVjdG9yczA="
BUCKET = "bucket.test"
NOW = 1783585815
KEY = "orvendale/design-references/0f8fad5b-d9cb-469f-a165-70867728950e.png"
UNRESERVED = set(b"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-._~")


def encode(text: str) -> str:
    return "".join(chr(b) if b in UNRESERVED else "%%%02X" % b for b in text.encode("utf-8"))


def canonical_uri(key: str) -> str:
    return "/" + "/".join(encode(piece) for piece in key.split("/"))


def timestamp(seconds: int) -> str:
    moment = datetime.datetime.fromtimestamp(max(seconds, 0), tz=datetime.timezone.utc)
    return moment.strftime("%Y%m%dT%H%M%SZ")


def sha256_hex(data: bytes) -> str:
    return hashlib.sha256(data).hexdigest()


def signing_key(secret: str, date: str) -> bytes:
    key = secret.encode("utf-8")
    for part in (date, REGION, SERVICE, "request"):
        key = hmac.new(key, part.encode("utf-8"), hashlib.sha256).digest()
    return key


def sign(secret: str, stamp: str, canonical_request: str) -> str:
    scope = f"{stamp[:8]}/{REGION}/{SERVICE}/request"
    to_sign = "\n".join([ALGORITHM, stamp, scope, sha256_hex(canonical_request.encode("utf-8"))])
    return hmac.new(signing_key(secret, stamp[:8]), to_sign.encode("utf-8"), hashlib.sha256).hexdigest()


def put_vector(body: bytes) -> dict:
    stamp = timestamp(NOW)
    payload = sha256_hex(body)
    uri = canonical_uri(KEY)
    headers = "host;x-tos-content-sha256;x-tos-date"
    request = "\n".join(["PUT", uri, "", f"host:{BUCKET}", f"x-tos-content-sha256:{payload}",
                         f"x-tos-date:{stamp}", "", headers, payload])
    scope = f"{stamp[:8]}/{REGION}/{SERVICE}/request"
    authorization = (f"{ALGORITHM} Credential={ACCESS_KEY_ID}/{scope}, SignedHeaders={headers}, "
                     f"Signature={sign(SECRET_ACCESS_KEY, stamp, request)}")
    return {"body_hex": body.hex(), "canonical_uri": uri, "payload_hash": payload, "timestamp": stamp,
            "canonical_request": request, "authorization": authorization}


def presign_vector(expires: int) -> dict:
    stamp = timestamp(NOW)
    scope = f"{stamp[:8]}/{REGION}/{SERVICE}/request"
    pairs = sorted([
        ("X-Tos-SignedHeaders", "host"),
        ("X-Tos-Expires", str(expires)),
        ("X-Tos-Date", stamp),
        ("X-Tos-Credential", f"{ACCESS_KEY_ID}/{scope}"),
        ("X-Tos-Content-Sha256", "UNSIGNED-PAYLOAD"),
        ("X-Tos-Algorithm", ALGORITHM),
    ], key=lambda pair: pair[0].encode("utf-8"))
    query = "&".join(f"{encode(name)}={encode(value)}" for name, value in pairs)
    uri = canonical_uri(KEY)
    request = "\n".join(["GET", uri, query, f"host:{BUCKET}", "", "host", "UNSIGNED-PAYLOAD"])
    url = f"https://{BUCKET}{uri}?{query}&X-Tos-Signature={encode(sign(SECRET_ACCESS_KEY, stamp, request))}"
    return {"expires": expires, "canonical_request": request, "url": url}


def main() -> None:
    def seconds(*fields):
        return int(datetime.datetime(*fields, tzinfo=datetime.timezone.utc).timestamp())

    vectors = {
        "credentials": f"TOS_ACCESS_KEY_ID={ACCESS_KEY_ID}\nTOS_SECRET_ACCESS_KEY={SECRET_ACCESS_KEY}\n",
        "bucket": BUCKET,
        "now": NOW,
        "key": KEY,
        "percent_encoding": [[text, encode(text)] for text in
                             ["AZaz09", "-._~", " ", "/", "+", "é", "", "a=b&c%d"]],
        "canonical_uris": [[key, canonical_uri(key)] for key in
                           ["a//b", "/leading", "trailing/", "a b/c", KEY]],
        "timestamps": [[s, timestamp(s)] for s in
                       [NOW, seconds(2025, 12, 31, 23, 59, 59), seconds(2028, 2, 29, 0, 0, 0), -1, -86400 * 400, 0]],
        "signing_key_hex": signing_key(SECRET_ACCESS_KEY, timestamp(NOW)[:8]).hex(),
        "put": [put_vector(b""), put_vector(b"\x89PNG\r\n\x1a\n dummy picture bytes")],
        "presign": presign_vector(600),
    }
    out = pathlib.Path(__file__).resolve().parents[2] / "tests" / "fixtures" / "object_store_signing_vectors.json"
    out.write_text(json.dumps(vectors, ensure_ascii=False, indent=2) + "\n", encoding="utf-8")


if __name__ == "__main__":
    main()
