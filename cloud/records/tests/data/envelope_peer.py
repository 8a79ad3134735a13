"""An independent side of the protected-value envelope for the connection
file tests: "seal KEYHEX IN OUT" writes "QMX2" | nonce | tag | ciphertext of
IN's bytes, "open KEYHEX IN OUT" writes the plaintext of the envelope IN.
Exits 3 when the cryptography module is missing."""
import os
import sys

try:
    from cryptography.hazmat.primitives.ciphers.aead import AESGCM
except ImportError:
    sys.exit(3)


def main():
    command, key_hex, source, target = sys.argv[1:5]
    cipher = AESGCM(bytes.fromhex(key_hex))
    with open(source, "rb") as handle:
        data = handle.read()
    if command == "seal":
        nonce = os.urandom(12)
        sealed = cipher.encrypt(nonce, data, None)
        out = b"QMX2" + nonce + sealed[-16:] + sealed[:-16]
    elif command == "open":
        if data[:4] != b"QMX2":
            sys.exit(2)
        out = cipher.decrypt(data[4:16], data[32:] + data[16:32], None)
    else:
        sys.exit(2)
    with open(target, "wb") as handle:
        handle.write(out)


main()
