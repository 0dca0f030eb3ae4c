#!/usr/bin/env python3
"""Independent vectors for the device identity tests, made with Python's `cryptography` and `hashlib`.

  ed25519_vectors.py generate [OUT]   writes tests/data/identity_vectors.json (run once; the data is committed)
  ed25519_vectors.py surrogates [OUT] writes tests/data/surrogate_vectors.json: messages whose keys and values
                                      hold lone or paired surrogates, signed here (run once; committed)
  ed25519_vectors.py verify FILE...  verifies signed envelopes written by the C++ side: prints "valid" or
                                      "invalid" per file and writes the canonical JSON of each unsigned
                                      envelope to FILE.canonical; exit 0 when every one is valid, 1 when not,
                                      3 when the cryptography module is missing

Nothing here reuses the C++ code: the canonical JSON (integers, strings, booleans, null, lists, objects) is
written below by its own rules (keys in UTF-16 code-unit order, lone surrogates as
\\udxxx), key ids and pairing codes with hashlib.
"""
import base64
import hashlib
import json
import os
import sys

try:
    from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PrivateKey, Ed25519PublicKey
    from cryptography.hazmat.primitives import serialization
except ImportError:
    print("the cryptography module is not installed", file=sys.stderr)
    sys.exit(3)

PAIRING_LABEL = b"marrobel-pairing-v1"

# RFC 8032, section 7.1 (Ed25519): TEST 1, TEST 2, TEST 3 and TEST SHA(abc).
RFC8032 = [
    {
        "name": "TEST 1",
        "secret": "9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60",
        "public": "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a",
        "message": "",
        "signature": "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b46bd25bf5f0595bbe24655141438e7a100b",
    },
    {
        "name": "TEST 2",
        "secret": "4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb",
        "public": "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c",
        "message": "72",
        "signature": "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da085ac1e43e15996e458f3613d0f11d8c387b2eaeb4302aeeb00d291612bb0c00",
    },
    {
        "name": "TEST 3",
        "secret": "c5aa8df43f9f837bedb7442f31dcb7b166d38535076f094b85ce3a2e0b4458f7",
        "public": "fc51cd8e6218a1a38da47ed00230f0580816ed13ba3303ac5deb911548908025",
        "message": "af82",
        "signature": "6291d657deec24024827e69c3abe01a30ce548a284743a445e3680d7db5ac3ac18ff9b538d16f290ae67f760984dc6594a7c15e9716ed28dc027beceea1ec40a",
    },
    {
        "name": "TEST SHA(abc)",
        "secret": "833fe62409237b9d62ec77587520911e9a759cec1d19755b7da901b96dca3d42",
        "public": "ec172b93ad5e563bf4932c70e1245034c35467ef2efd4d64ebf819683467e2bf",
        "message": "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a2192992a274fc1a836ba3c23a3feebbd454d4423643ce80e2a9ac94fa54ca49f",
        "signature": "dc2a4459e7369633a52b1bf277839a00201009a3efbf3ecb69bea2186c26b58909351fc9ac90b3ecfdfbc7c66431e0303dca179c138ac17ad9bef1177331a704",
    },
]


def b64url(data: bytes) -> str:
    return base64.urlsafe_b64encode(data).rstrip(b"=").decode("ascii")


def b64url_decode(text: str) -> bytes:
    return base64.urlsafe_b64decode(text + "=" * (-len(text) % 4))


def raw_public(private: Ed25519PrivateKey) -> bytes:
    return private.public_key().public_bytes(serialization.Encoding.Raw, serialization.PublicFormat.Raw)


def key_id(public_text: str) -> str:
    return b64url(hashlib.sha256(b64url_decode(public_text)).digest())


def utf16_units(text: str) -> list:
    # A Python string may hold lone surrogates (json.loads keeps an escaped one as it is).
    data = text.encode("utf-16-be", "surrogatepass")
    return [int.from_bytes(data[i:i + 2], "big") for i in range(0, len(data), 2)]


SHORT_ESCAPES = {0x22: '\\"', 0x5C: "\\\\", 0x08: "\\b", 0x09: "\\t", 0x0A: "\\n", 0x0C: "\\f", 0x0D: "\\r"}


def canonical_string(text: str) -> str:
    units = utf16_units(text)
    out = ['"']
    i = 0
    while i < len(units):
        u = units[i]
        if 0xD800 <= u <= 0xDBFF and i + 1 < len(units) and 0xDC00 <= units[i + 1] <= 0xDFFF:
            out.append(chr(0x10000 + ((u - 0xD800) << 10) + (units[i + 1] - 0xDC00)))
            i += 2
            continue
        if u in SHORT_ESCAPES:
            out.append(SHORT_ESCAPES[u])
        elif u < 0x20 or 0xD800 <= u <= 0xDFFF:
            out.append("\\u%04x" % u)
        else:
            out.append(chr(u))
        i += 1
    out.append('"')
    return "".join(out)


def canonical_text(value) -> str:
    if value is None:
        return "null"
    if value is True:
        return "true"
    if value is False:
        return "false"
    if isinstance(value, int):
        return str(value)
    if isinstance(value, str):
        return canonical_string(value)
    if isinstance(value, list):
        return "[" + ",".join(canonical_text(v) for v in value) + "]"
    if isinstance(value, dict):
        keys = sorted(value.keys(), key=utf16_units)
        return "{" + ",".join(canonical_string(k) + ":" + canonical_text(value[k]) for k in keys) + "}"
    raise TypeError("no canonical form for %r" % (value,))


def canonical(message) -> bytes:
    # Integers, strings, booleans, null, lists and objects (the test messages hold no floating-point numbers).
    return canonical_text(message).encode("utf-8")


def pairing_code(a: str, b: str) -> str:
    first, second = sorted([a, b], key=lambda s: s.encode("utf-16-be"))
    digest = hashlib.sha256(PAIRING_LABEL + b"\0" + first.encode() + b"\0" + second.encode()).digest()
    value = int.from_bytes(digest[:3], "big") % 1_000_000
    text = "%06d" % value
    return text[:3] + " " + text[3:]


def fingerprint(public_text: str) -> str:
    kid = key_id(public_text)[:16].upper()
    return " ".join(kid[i:i + 4] for i in range(0, 16, 4))


def check_rfc_vectors():
    for vector in RFC8032:
        private = Ed25519PrivateKey.from_private_bytes(bytes.fromhex(vector["secret"]))
        assert raw_public(private).hex() == vector["public"], vector["name"]
        assert private.sign(bytes.fromhex(vector["message"])).hex() == vector["signature"], vector["name"]


def signed_envelope(private: Ed25519PrivateKey, message: dict, signed_at: int, nonce: bytes) -> dict:
    public_text = b64url(raw_public(private))
    envelope = dict(message)
    envelope["authentication"] = {
        "algorithm": "Ed25519",
        "publicKey": public_text,
        "keyId": key_id(public_text),
        "signedAt": signed_at,
        "nonce": b64url(nonce),
    }
    signature = private.sign(canonical(envelope))
    envelope["authentication"]["signature"] = b64url(signature)
    return envelope


def find_pairing_key(anchor: str, wanted_prefix: bytes) -> str:
    # A key text that sorts after `anchor` and makes the pairing digest start with `wanted_prefix`.
    prefix = hashlib.sha256(PAIRING_LABEL + b"\0" + anchor.encode() + b"\0")
    counter = 0
    while True:
        candidate = b64url(hashlib.sha256(counter.to_bytes(8, "big")).digest())
        counter += 1
        if candidate.encode("utf-16-be") <= anchor.encode("utf-16-be"):
            continue
        h = prefix.copy()
        h.update(candidate.encode())
        if h.digest()[:3] == wanted_prefix:
            return candidate


def generate(out_path: str):
    check_rfc_vectors()
    private = Ed25519PrivateKey.from_private_bytes(os.urandom(32))
    seed = private.private_bytes(serialization.Encoding.Raw, serialization.PrivateFormat.Raw,
                                 serialization.NoEncryption())
    signed_at = 1_781_000_000_123
    message = {
        "service": "marrobel-peer",
        "protocolVersion": 1,
        "type": "trust_granted",
        "deviceKey": key_id(b64url(raw_public(private))),
        "name": "Wohnzimmer · Mac\t\"quoted\" \\ / \u007f \u001f 日本 \U0001F600",
        "folders": [{"id": "0123456789abcdef0123", "name": "Receive files"}],
        "count": -42,
        "big": 9007199254740993,
        "flag": True,
        "nothing": None,
    }
    envelope = signed_envelope(private, message, signed_at, os.urandom(18))
    # The text as it could arrive: other member order and whitespace.
    reordered = dict(reversed(list(envelope.items())))
    transmitted = json.dumps(reordered, indent=1, ensure_ascii=True)
    unsigned = dict(envelope)
    unsigned["authentication"] = {k: v for k, v in envelope["authentication"].items() if k != "signature"}

    anchor = "A" + b64url(hashlib.sha256(b"anchor").digest())[1:]
    pairing_zero_seven = find_pairing_key(anchor, b"\x00\x00\x07")

    keys = [b64url(raw_public(Ed25519PrivateKey.generate())) for _ in range(4)]
    data = {
        "rfc8032": RFC8032,
        "python_signed": {
            "seed": b64url(seed),
            "publicKey": envelope["authentication"]["publicKey"],
            "signedAt": signed_at,
            "text": transmitted,
            "canonical": canonical(unsigned).decode("utf-8"),
        },
        "pairing": [
            {"a": anchor, "b": pairing_zero_seven, "code": "000 007"},
        ] + [
            {"a": keys[i], "b": keys[i + 1], "code": pairing_code(keys[i], keys[i + 1])} for i in range(3)
        ],
        "keys": [{"publicKey": k, "keyId": key_id(k), "fingerprint": fingerprint(k)} for k in keys],
    }
    assert data["pairing"][0]["code"] == pairing_code(anchor, pairing_zero_seven)
    with open(out_path, "w", encoding="utf-8") as f:
        json.dump(data, f, indent=2, ensure_ascii=False)
        f.write("\n")


# Strings that UTF-8 alone cannot carry: lone surrogates, a pair in the wrong order, and a proper pair for
# contrast. Each stands once as a value (the "sentAt" that a pong echoes) and once as a key.
SURROGATE_TEXTS = [
    ("lone_high", "x\ud800y"),
    ("lone_low", "x\udc00y"),
    ("reversed_pair", "x\ude00\ud83dy"),
    ("proper_pair", "x\ud83d\ude00y"),
    ("lone_high_at_end", "\udbff"),
]


def generate_surrogates(out_path: str):
    private = Ed25519PrivateKey.from_private_bytes(os.urandom(32))
    seed = private.private_bytes(serialization.Encoding.Raw, serialization.PrivateFormat.Raw,
                                 serialization.NoEncryption())
    signed_at = 1_781_000_000_456
    base = {"service": "marrobel-peer", "protocolVersion": 1, "type": "ping"}
    members = []
    for name, text in SURROGATE_TEXTS:
        members.append((name + "_value", {"sentAt": text}))
        members.append((name + "_key", {"sentAt": {text: 1, "a": [text]}, text: True}))
    # Keys whose UTF-16 order differs from their code-point order, with lone surrogates among them: a lone
    # D83D against the pair D83D DE00 (U+1F600), which both sort before U+E000 and U+FFFF.
    order = ["\ue000", "\U0001F600", "\ud83d", "\ud83dz", "\uffff", "\udc00", "\ud800", "z", "\xe9"]
    members.append(("key_order", {"sentAt": {k: i for i, k in enumerate(order)}}))
    cases = []
    for name, extra in members:
        message = dict(base)
        message.update(extra)
        envelope = signed_envelope(private, message, signed_at, os.urandom(18))
        unsigned = dict(envelope)
        unsigned["authentication"] = {k: v for k, v in envelope["authentication"].items() if k != "signature"}
        cases.append({
            "name": name,
            # As it travels: every surrogate escaped, members in another order.
            "text": json.dumps(dict(reversed(list(envelope.items()))), ensure_ascii=True),
            "canonical": canonical(unsigned).decode("utf-8"),
        })
    data = {"seed": b64url(seed), "signedAt": signed_at, "cases": cases}
    with open(out_path, "w", encoding="utf-8") as f:
        json.dump(data, f, indent=2, ensure_ascii=True)
        f.write("\n")


def is_valid(path: str) -> bool:
    with open(path, "r", encoding="utf-8") as f:
        envelope = json.load(f)
    auth = envelope["authentication"]
    unsigned = dict(envelope)
    unsigned["authentication"] = {k: v for k, v in auth.items() if k != "signature"}
    with open(path + ".canonical", "wb") as f:
        f.write(canonical(unsigned))
    if key_id(auth["publicKey"]) != auth["keyId"]:
        return False
    public = Ed25519PublicKey.from_public_bytes(b64url_decode(auth["publicKey"]))
    try:
        public.verify(b64url_decode(auth["signature"]), canonical(unsigned))
    except Exception:  # InvalidSignature
        return False
    return True


def verify(paths) -> int:
    results = [is_valid(path) for path in paths]
    for result in results:
        print("valid" if result else "invalid")
    return 0 if all(results) else 1


if __name__ == "__main__":
    if len(sys.argv) >= 2 and sys.argv[1] == "generate":
        default = os.path.join(os.path.dirname(__file__), "..", "data", "identity_vectors.json")
        generate(sys.argv[2] if len(sys.argv) > 2 else default)
    elif len(sys.argv) >= 2 and sys.argv[1] == "surrogates":
        default = os.path.join(os.path.dirname(__file__), "..", "data", "surrogate_vectors.json")
        generate_surrogates(sys.argv[2] if len(sys.argv) > 2 else default)
    elif len(sys.argv) >= 3 and sys.argv[1] == "verify":
        sys.exit(verify(sys.argv[2:]))
    else:
        print(__doc__)
        sys.exit(2)
