#!/usr/bin/env python3
"""Known answers for the roster's sealed box and the vault's keys and blob,
computed with Python's cryptography package and nothing of the relay's, so
that a mistake in the relay's derivation cannot hide behind its own round
trip. Run from anywhere; it rewrites account.json beside itself.

The labels are written out here again on purpose: a change on either side
shows up as a failing known answer.
"""
import base64
import hashlib
import json
import os

from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric.x25519 import X25519PrivateKey
from cryptography.hazmat.primitives.ciphers.aead import AESGCM
from cryptography.hazmat.primitives.kdf.hkdf import HKDF

ROSTER_MAGIC = b"QZR1"
ROSTER_LABEL = b"vistrel-roster-v1"
AUTH_LABEL = b"vistrel-auth"
VAULT_LABEL = b"vistrel-vault"


def seed(name, n=32):
    return hashlib.sha256(name.encode()).digest()[:n]


def b64url(b):
    return base64.urlsafe_b64encode(b).rstrip(b"=").decode()


def raw_public(priv):
    return priv.public_key().public_bytes(serialization.Encoding.Raw, serialization.PublicFormat.Raw)


def hkdf(secret, info):
    return HKDF(algorithm=hashes.SHA256(), length=32, salt=None, info=info).derive(secret)


def sealed_case(name, plaintext):
    recipient = X25519PrivateKey.from_private_bytes(seed(name + " recipient"))
    one_time = X25519PrivateKey.from_private_bytes(seed(name + " one-time"))
    nonce = seed(name + " nonce", 12)
    rpub, epub = raw_public(recipient), raw_public(one_time)
    shared = one_time.exchange(X25519PrivateKey.from_private_bytes(seed(name + " recipient")).public_key())
    key = hkdf(shared, ROSTER_LABEL + epub + rpub)
    blob = ROSTER_MAGIC + epub + nonce + AESGCM(key).encrypt(nonce, plaintext, ROSTER_MAGIC)
    return {
        "name": name,
        "recipientPrivate": b64url(seed(name + " recipient")),
        "recipientPublic": b64url(rpub),
        "oneTimePrivate": seed(name + " one-time").hex(),
        "nonce": nonce.hex(),
        "sharedSecret": shared.hex(),
        "contentKey": key.hex(),
        "plaintext": plaintext.decode(),
        "blob": base64.b64encode(blob).decode(),
    }


def vault_case(name, plaintext):
    master = seed(name + " master")
    auth, vkey = hkdf(master, AUTH_LABEL), hkdf(master, VAULT_LABEL)
    nonce = seed(name + " nonce", 12)
    blob = bytes([1]) + nonce + AESGCM(vkey).encrypt(nonce, plaintext, None)
    return {
        "name": name,
        "master": master.hex(),
        "authKey": auth.hex(),
        "vaultKey": vkey.hex(),
        "nonce": nonce.hex(),
        "plaintext": plaintext.decode(),
        "blob": base64.b64encode(blob).decode(),
    }


roster = json.dumps({
    "schema": 1,
    "cameras": [{"name": "Porch", "host": "192.168.1.20", "port": 554, "id": "porch", "site": "home"}],
    "apiToken": "account-token",
    "siteTokens": {"home": "home-token"},
}, separators=(",", ":")).encode()
vault = json.dumps({
    "schema": 1,
    "cameras": [{"id": "c1", "name": "Garage", "host": "192.168.1.30", "onvifPort": 80,
                 "rtspUri": "rtsp://192.168.1.30:8554/main", "updatedAt": 1700000000000}],
}, separators=(",", ":")).encode()

out = {
    "roster": [sealed_case("empty", b""), sealed_case("roster", roster)],
    "vault": [vault_case("empty", b""), vault_case("vault", vault)],
}
path = os.path.join(os.path.dirname(os.path.abspath(__file__)), "account.json")
with open(path, "w") as f:
    json.dump(out, f, indent=2)
    f.write("\n")
