/*
 * Performs raw and PKCS-padded RSA operations on strings exactly as long as the modulus. SetKey
 * checks the key lengths, and every operation ends in Power, which converts to BigInteger,
 * exponentiates and restores the fixed width. PadAndPrivateEncrypt builds a block that
 * PublicDecrypt can take apart again when its type is 1. Failures are thrown as
 * std::runtime_error.
 */
#include "crypto/rsa_engine.h"

#include <stdexcept>

#include "crypto/big_integer.h"

namespace VTX_PXK {
namespace {

/// x^e mod n as a big-endian string of `width` bytes, leading zeros kept.
std::string Power(const std::string& input, const BigInteger& exponent, const std::string& modulus, uint32_t width) {
  const BigInteger n(modulus);
  const BigInteger x(input);
  const std::string raw = x.ModExp(exponent, n).ToBytes();
  // The result is below n, so it never needs more than `width` bytes; the
  // word form may carry extra leading zero bytes.
  size_t skip = 0;
  while (raw.size() - skip > width && raw[skip] == '\0') ++skip;
  std::string out = raw.substr(skip);
  // Small results have fewer words than the modulus. With a width of 8, a result of 5 arrives as 4
  // bytes and gets 4 zero bytes in front; PublicDecrypt depends on these to find its leading byte.
  if (out.size() < width) out.insert(0, width - out.size(), '\0');
  return out;
}

}  // namespace

RSAEngine::RSAEngine(const RSAKey& key) { SetKey(key); }

void RSAEngine::SetKey(const RSAKey& key) {
  if (key.modulus.size() != key.modulusLength) throw std::runtime_error("Invalid modulus length");
  if (!key.privateExponent.empty() && key.privateExponent.size() != key.modulusLength)
    throw std::runtime_error("Invalid private key length");
  // The key is stored only after both checks, so a rejected key leaves the previous one in place.
  // The BigInteger conversions additionally need a length that is a multiple of 4.
  key_ = key;
}

std::string RSAEngine::PublicDecryptRaw(const std::string& encrypted) const {
  if (key_.publicExponent == 0) throw std::runtime_error("Attempting to decrypt with empty public key");
  if (encrypted.size() != key_.modulusLength) throw std::runtime_error("Invalid encrypted_data length");
  // A signature value must lie below the modulus (RFC 8017, RSAVP1);
  // otherwise several values would stand for one signature.
  if (BigInteger(encrypted) >= BigInteger(key_.modulus))
    throw std::runtime_error("encrypted_data not below the modulus");
  return Power(encrypted, BigInteger(key_.publicExponent), key_.modulus, key_.modulusLength);
}

std::string RSAEngine::PublicDecrypt(const std::string& encrypted) const {
  const std::string b = PublicDecryptRaw(encrypted);
  if (b.size() < 2 || b[0] != '\0') throw std::runtime_error("Unknown leading byte in encryption_block");
  switch (uint8_t(b[1])) {
    case 0x00:
      throw std::runtime_error("Unexpected but valid RSA PKCS Block Type 00");
    case 0x02:
      throw std::runtime_error("RSA PKCS Block Type 02 not implemented");
    case 0x01:
      break;
    default:
      throw std::runtime_error("Unknown PKCS Block Type in encryption_block");
  }
  size_t at = 2;
  while (at < b.size() && uint8_t(b[at]) == 0xFF) ++at;
  if (at >= b.size() || b[at] != '\0') throw std::runtime_error("Unknown pad separator in encryption_block");
  // When the separator is the last byte, at + 1 equals the size and substr returns an empty
  // string.
  return b.substr(at + 1);
}

std::string RSAEngine::PrivateEncrypt(const std::string& block) const {
  if (key_.privateExponent.empty()) throw std::runtime_error("Attempting to encrypt with empty private key");
  if (block.size() != key_.modulusLength) throw std::runtime_error("Invalid encryption_block length");
  return Power(block, BigInteger(key_.privateExponent), key_.modulus, key_.modulusLength);
}

std::string RSAEngine::PadAndPrivateEncrypt(int type, const std::string& data) const {
  // Three bytes are reserved for the leading zero, the type and the separator. Testing the modulus
  // length first keeps the subtraction from wrapping.
  if (key_.modulusLength < 3 || data.size() > key_.modulusLength - 3)
    throw std::runtime_error("Data length is too long for RSA PKCS Block Type 00");
  std::string block(key_.modulusLength, '\0');
  const size_t start = block.size() - data.size();
  if (type == 0) {
    // Zero bytes, then the data at the end.
  } else if (type == 1) {
    block[1] = '\x01';
    // Stops one byte short of the data so that the zero separator survives. For a 128-byte modulus
    // and 35 data bytes, start is 93: 0xFF fills 2 to 91 and byte 92 stays zero.
    for (size_t i = 2; i + 1 < start; ++i) block[i] = '\xFF';
  } else {
    throw std::runtime_error("RSA PKCS Block Type not implemented");
  }
  block.replace(start, data.size(), data);
  // PublicDecrypt throws on a type 0 block; PublicDecryptRaw returns it whole, without marking
  // where the data begins.
  return PrivateEncrypt(block);
}

std::string RSAEngine::PadAndPrivateEncrypt(int type, const uint8_t* data, uint32_t length) const {
  return PadAndPrivateEncrypt(type, std::string(reinterpret_cast<const char*>(data), length));
}

}  // namespace VTX_PXK
