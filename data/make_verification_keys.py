#!/usr/bin/env python3
"""Turns the public verification keys in data/keys/ into the table
verification_keys.cc.

Ten keys, one file each: rsa_<role>.bin holds a 128-byte RSA-1024 modulus
(big-endian, public exponent 3), ec256_<role>.bin and ec512_<role>.bin a
133-byte SEC 1 uncompressed P-521 point (0x04 x y). Roles: default, ump, dyr,
and for EC P-521/SHA-512 also sdpi.

With --placeholder it first makes fresh PLACEHOLDER keys with the openssl
command-line tool: each key pair is created in a scratch directory, only the
public half is kept, and the private half is deleted with the directory. The
SHA-256 of every placeholder key goes to keys/placeholders.sha256, so the
table can tell placeholders from real keys. To use real keys, replace the
.bin files and run this script without --placeholder.

With --synthetic-loader-key it makes one more RSA-1024 PLACEHOLDER key pair
whose private half is kept, as the SYNTHETIC test key of the simulated secure
devices: sim/data/synthetic_loader_key.pem. Its public half replaces
rsa_default.bin. The build signs the secure loader images of ramimages/ with
it (gen/loader_sign.cc), so the simulated secure devices run signed loaders;
the private half never goes into the program."""
import hashlib
import os
import re
import subprocess
import sys
import tempfile

RSA_ROLES = ["default", "ump", "dyr"]
EC256_ROLES = ["default", "ump", "dyr"]
EC512_ROLES = ["default", "ump", "dyr", "sdpi"]
KEYS = ([("rsa_" + r, 128) for r in RSA_ROLES] + [("ec256_" + r, 133) for r in EC256_ROLES] +
        [("ec512_" + r, 133) for r in EC512_ROLES])

here = os.path.dirname(os.path.abspath(__file__))
keys_dir = os.path.join(here, "keys")
digest_path = os.path.join(keys_dir, "placeholders.sha256")


def openssl(*args):
    return subprocess.run(["openssl"] + list(args), check=True, stdout=subprocess.PIPE,
                          stderr=subprocess.DEVNULL).stdout


def make_rsa(scratch):
    pem = os.path.join(scratch, "k.pem")
    openssl("genpkey", "-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:1024",
            "-pkeyopt", "rsa_keygen_pubexp:3", "-out", pem)
    text = openssl("rsa", "-in", pem, "-noout", "-modulus").decode()
    modulus = bytes.fromhex(re.search(r"Modulus=([0-9A-Fa-f]+)", text).group(1))
    return modulus.rjust(128, b"\0")


def make_ec(scratch):
    pem = os.path.join(scratch, "k.pem")
    openssl("ecparam", "-name", "secp521r1", "-genkey", "-noout", "-out", pem)
    der = openssl("ec", "-in", pem, "-pubout", "-outform", "DER")
    return der[-133:]  # the subjectPublicKey bit string ends the structure


def write_placeholders():
    os.makedirs(keys_dir, exist_ok=True)
    digests = []
    for name, length in KEYS:
        with tempfile.TemporaryDirectory() as scratch:
            key = make_rsa(scratch) if length == 128 else make_ec(scratch)
        with open(os.path.join(keys_dir, name + ".bin"), "wb") as f:
            f.write(key)
        digests.append("%s  %s.bin\n" % (hashlib.sha256(key).hexdigest(), name))
    with open(digest_path, "w") as f:
        f.writelines(digests)


def write_synthetic_loader_key():
    pem_path = os.path.join(here, "..", "sim", "data", "synthetic_loader_key.pem")
    os.makedirs(os.path.dirname(pem_path), exist_ok=True)
    with tempfile.TemporaryDirectory() as scratch:
        modulus = make_rsa(scratch)
        with open(os.path.join(scratch, "k.pem"), "rb") as f:
            pem = f.read()
    with open(pem_path, "wb") as f:
        f.write(pem)
    with open(os.path.join(keys_dir, "rsa_default.bin"), "wb") as f:
        f.write(modulus)
    lines = [l for l in open(digest_path) if not l.rstrip().endswith(" rsa_default.bin")]
    lines.insert(0, "%s  rsa_default.bin\n" % hashlib.sha256(modulus).hexdigest())
    with open(digest_path, "w") as f:
        f.writelines(lines)


def main():
    if "--placeholder" in sys.argv[1:]:
        write_placeholders()
    if "--synthetic-loader-key" in sys.argv[1:]:
        write_synthetic_loader_key()
    known = set()
    if os.path.exists(digest_path):
        known = {line.split()[0] for line in open(digest_path) if line.strip()}
    keys = {}
    for name, length in KEYS:
        with open(os.path.join(keys_dir, name + ".bin"), "rb") as f:
            key = f.read()
        if len(key) != length:
            sys.exit("%s.bin must hold %d bytes, not %d" % (name, length, len(key)))
        if length == 133 and key[0] != 4:
            sys.exit("%s.bin is not an uncompressed point" % name)
        keys[name] = key
    placeholder = all(hashlib.sha256(k).hexdigest() in known for k in keys.values())

    def table(prefix, roles, length):
        rows = []
        for role in roles:
            key = keys[prefix + role]
            body = "\n".join("        " + ", ".join("0x%02x" % b for b in key[i:i + 12]) + ","
                             for i in range(0, length, 12))
            rows.append("    {  // %s\n%s\n    }," % (role, body))
        return "\n".join(rows)

    note = "// PLACEHOLDER keys: synthetic, not those of any real device.\n" if placeholder else ""
    with open(os.path.join(here, "verification_keys.cc"), "w") as f:
        f.write("""// Generated by data/make_verification_keys.py from data/keys/*.bin.
%s#include "data/verification_keys.h"

namespace VTX_PXK {

const bool kVerificationKeysArePlaceholders = %s;

const uint8_t kRSAVerificationKeys[kRSAVerificationKeyCount][kRSAVerificationKeyLength] = {
%s
};

const uint8_t kEC256VerificationKeys[kEC256VerificationKeyCount][kECVerificationKeyLength] = {
%s
};

const uint8_t kEC512VerificationKeys[kEC512VerificationKeyCount][kECVerificationKeyLength] = {
%s
};

}  // namespace VTX_PXK
""" % (note, "true" if placeholder else "false", table("rsa_", RSA_ROLES, 128),
       table("ec256_", EC256_ROLES, 133), table("ec512_", EC512_ROLES, 133)))


main()
