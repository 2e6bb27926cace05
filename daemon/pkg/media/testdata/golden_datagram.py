#!/usr/bin/python3
# Computes the golden voice datagram of datagram_test.cc with an
# independent implementation (Debian's python3-cryptography).
# Run: /usr/bin/python3 golden_datagram.py
import hashlib
import struct

from cryptography.hazmat.primitives import hashes
from cryptography.hazmat.primitives.asymmetric.x25519 import X25519PrivateKey
from cryptography.hazmat.primitives.ciphers.aead import ChaCha20Poly1305
from cryptography.hazmat.primitives.kdf.hkdf import HKDF
from cryptography.hazmat.primitives.serialization import Encoding, PublicFormat

SALT = b"holvane-voice-v1"
priv_a = bytes(range(1, 33))
priv_b = bytes(range(0x41, 0x61))
seq, ts, counter = 0x1234, 0x89ABCDEF, 0x0102030405060708
payload = b"twenty ms of holvane voice"

a = X25519PrivateKey.from_private_bytes(priv_a)
b = X25519PrivateKey.from_private_bytes(priv_b)
pub = lambda k: k.public_key().public_bytes(Encoding.Raw, PublicFormat.Raw)
pub_a, pub_b = pub(a), pub(b)
shared = a.exchange(b.public_key())
info = min(pub_a, pub_b) + max(pub_a, pub_b)
key = HKDF(algorithm=hashes.SHA256(), length=32, salt=SALT, info=info).derive(shared)
ssrc = struct.unpack(">I", hashlib.sha256(pub_a).digest()[:4])[0]
header = struct.pack(">BBHII", 0x80, 111, seq, ts, ssrc)
nonce = struct.pack(">IQ", ssrc, counter)
sealed = ChaCha20Poly1305(key).encrypt(nonce, payload, header)
datagram = header + struct.pack(">Q", counter) + sealed

print("pub_a   ", pub_a.hex())
print("pub_b   ", pub_b.hex())
print("pair key", key.hex())
print("ssrc    ", "%08x" % ssrc)
print("datagram", datagram.hex())
