/*
 * Turns the EncryptionInfo stream into a descriptor, or into an error that says why it cannot be
 * used. Parse reads the version and picks ParseStandard for the fixed binary layout or ParseAgile
 * for the XML one. The XML is read by expat, whose callbacks collect parameters and failures in an
 * AgileState that ParseAgile examines once the parser has returned. Broken input raises
 * InvalidDataError, while well-formed input asking for something unsupported raises
 * ExcelEncryptionException with code 2. A descriptor owns its bytes, so the input may go away
 * afterwards.
 */
#include "core/crypto/encryption_descriptor.h"

#include <expat.h>

#include <array>
#include <charconv>
#include <cstring>
#include <exception>
#include <optional>
#include <string_view>

#include "core/crypto/base64.h"
#include "core/io/endian.h"
#include "core/io/errors.h"
#include "core/reader/options.h"

namespace tabulo::crypto {

namespace {

constexpr std::string_view kTruncated = "The EncryptionInfo stream is truncated.";
constexpr std::string_view kEncryptionNs = "http://schemas.microsoft.com/office/2006/encryption";
constexpr std::string_view kPasswordNs =
    "http://schemas.microsoft.com/office/2006/keyEncryptor/password";
// Joins a namespace URI and a local name in expat's element names. 0x01 can
// appear neither in a name nor, in XML 1.0, in an attribute value.
constexpr char kNsSeparator = '\x01';

// One shared empty field stands for absent attributes, so parsed fields are non-null and can be
// dereferenced, as the salt check in ReadCryptoParameters does.
const ByteField& EmptyBytes() {
  static const ByteField empty = std::make_shared<const std::vector<uint8_t>>();
  return empty;
}

ByteField Copy(std::span<const uint8_t> bytes) {
  return std::make_shared<const std::vector<uint8_t>>(bytes.begin(), bytes.end());
}

// Upper-case hexadecimal with at least four digits: 0x801 becomes "0801", and a longer value is
// not cut.
std::string Hex4(uint32_t value) {
  char buf[16];
  auto r = std::to_chars(buf, buf + sizeof buf, value, 16);
  std::string s(buf, r.ptr);
  // to_chars writes lower-case letters; subtracting 32 gives the ASCII capital.
  for (char& c : s) c = static_cast<char>(c >= 'a' && c <= 'f' ? c - 32 : c);
  while (s.size() < 4) s.insert(s.begin(), '0');
  return s;
}

std::string Version(uint16_t major, uint16_t minor) {
  return DecimalText(major) + "." + DecimalText(minor);
}

// Shared by the version check in Parse and the cipher check in StandardKeyBits, so both ways of
// meeting RC4 give one message. Being noreturn, it needs no break after it in the switch.
[[noreturn]] void ThrowRc4(uint16_t major, uint16_t minor) {
  throw ExcelEncryptionException(2, "This workbook uses RC4 CryptoAPI encryption (EncryptionInfo " +
                                        Version(major, minor) + "), which is not supported.");
}

// Each byte field prints as the same fixed text, so the ToString methods reveal neither the
// contents nor the length of salts and wrapped keys.
std::string_view Bytes(const ByteField&) { return "byte[]"; }

// --- Standard -------------------------------------------------------------

int32_t StandardKeyBits(int32_t alg_id, int32_t key_size, uint16_t major, uint16_t minor) {
  int32_t bits = 0;
  switch (alg_id) {
    case 0x660E: bits = 128; break;
    case 0x660F: bits = 192; break;
    case 0x6610: bits = 256; break;
    case 0x6801: ThrowRc4(major, minor);
    default:
      throw ExcelEncryptionException(2, "Unsupported cipher algorithm (algId 0x" +
                                            Hex4(static_cast<uint32_t>(alg_id)) +
                                            ") in the encryption descriptor.");
  }
  // A stored size of 0 counts as not stated and the cipher decides. Any other value must agree:
  // 0x660E with 256 is refused, because that cipher means 128.
  if (key_size != 0 && key_size != bits) {
    throw ExcelEncryptionException(2, "The encryption descriptor's key size (" +
                                          DecimalText(key_size) +
                                          " bits) disagrees with its cipher algorithm.");
  }
  return bits;
}

std::shared_ptr<const EncryptionDescriptor> ParseStandard(std::span<const uint8_t> body,
                                                          uint16_t major, uint16_t minor) {
  // body begins after the four version bytes, so the header size is at offset 4 and the header
  // itself at 8. Eight bytes are needed before either can be located.
  if (body.size() < 8) throw InvalidDataError(std::string(kTruncated));
  const int32_t header_size = static_cast<int32_t>(LoadLe32(body, 4));
  // Sizes from 2^31 up turn negative in the cast and fail the lower bound. That bound also
  // guarantees that the fixed fields read below, at offsets 8, 12 and 16, lie inside the header.
  // The smallest body that gets through the whole function is 8 + 32 + 72 = 112 bytes.
  if (header_size < 32 || static_cast<int64_t>(header_size) > static_cast<int64_t>(body.size()) - 8) {
    throw InvalidDataError("The EncryptionInfo descriptor's header size does not fit its stream.");
  }
  const std::span<const uint8_t> header = body.subspan(8, static_cast<size_t>(header_size));
  const int32_t alg_id = static_cast<int32_t>(LoadLe32(header, 8));
  const uint32_t alg_id_hash = LoadLe32(header, 12);
  const int32_t key_size = static_cast<int32_t>(LoadLe32(header, 16));
  auto d = std::make_shared<StandardDescriptor>();
  d->AlgId = alg_id;
  // The cipher is judged before the hash, so an RC4 file is reported as RC4 whatever its hash
  // field says.
  d->KeyBits = StandardKeyBits(alg_id, key_size, major, minor);
  // As with the key size, 0 counts as not stated; 0x8004 is the Windows identifier for SHA-1.
  if (alg_id_hash != 0 && alg_id_hash != 0x8004) {
    throw ExcelEncryptionException(2, "Unsupported hash algorithm (algIdHash 0x" +
                                          Hex4(alg_id_hash) + ") in the encryption descriptor.");
  }
  const std::span<const uint8_t> verifier = body.subspan(8 + static_cast<size_t>(header_size));
  // The 72 bytes are the salt size (4), the salt (16), the encrypted verifier (16), four bytes not
  // read here, and the encrypted hash (32). The subspan offsets 4, 20 and 40 below follow from
  // that.
  if (verifier.size() < 72) {
    throw InvalidDataError("The EncryptionInfo descriptor's verifier is truncated.");
  }
  const int32_t salt_size = static_cast<int32_t>(LoadLe32(verifier, 0));
  if (salt_size != 16) {
    throw InvalidDataError("The encryption descriptor declares a " + DecimalText(salt_size) +
                           "-byte salt; AES requires 16.");
  }
  d->Salt = Copy(verifier.subspan(4, 16));
  d->EncryptedVerifier = Copy(verifier.subspan(20, 16));
  d->EncryptedVerifierHash = Copy(verifier.subspan(40, 32));
  return d;
}

// --- Agile ----------------------------------------------------------------

// The twelve parameter attributes, in reading order.
enum Attr : int {
  kSaltSize, kBlockSize, kKeyBits, kHashSize, kHashAlgorithm, kCipherAlgorithm,
  kCipherChaining, kSaltValue, kSpinCount, kVerifierHashInput, kVerifierHashValue,
  kKeyValue, kAttrCount
};
// Must stay in the order of Attr, because ReadCryptoParameters uses one index for both the name
// and the value. A new attribute needs an entry in each, ahead of kAttrCount.
constexpr std::array<std::string_view, kAttrCount> kAttrNames = {
    "saltSize", "blockSize", "keyBits", "hashSize", "hashAlgorithm", "cipherAlgorithm",
    "cipherChaining", "saltValue", "spinCount", "encryptedVerifierHashInput",
    "encryptedVerifierHashValue", "encryptedKeyValue"};

// An attribute's value, when an unqualified attribute of that name is present.
// expat names namespaced attributes "uri\x01local", so a prefixed one never
// matches.
const char* FindAttribute(const char** atts, std::string_view name) {
  // expat passes names and values alternately and ends the list with a null pointer, hence the
  // step of two.
  for (const char** a = atts; *a != nullptr; a += 2) {
    if (name == a[0]) return a[1];
  }
  return nullptr;
}

int32_t ReadInt(const char* value, std::string_view name) {
  // An absent attribute reads as 0. For the salt, block, key and hash sizes the range checks in
  // ReadCryptoParameters then refuse it; a missing spinCount, as on the keyData this library
  // writes, simply stays 0.
  if (value == nullptr) return 0;
  const std::string_view text(value);
  int32_t out = 0;
  bool ok = !text.empty();
  // from_chars would accept a leading minus sign, so digits are checked first. "-1", "+16", " 16"
  // and an empty value are all refused.
  for (char c : text) ok = ok && c >= '0' && c <= '9';
  if (ok) {
    auto r = std::from_chars(text.data(), text.data() + text.size(), out);
    // Digits alone do not make a valid value: 2147483648 does not fit in int32_t and comes back
    // with an error code.
    ok = r.ec == std::errc() && r.ptr == text.data() + text.size();
  }
  if (!ok) {
    throw InvalidDataError("The encryption descriptor's '" + std::string(name) +
                           "' attribute is not a valid integer.");
  }
  return out;
}

ByteField ReadBase64(const char* value, std::string_view name) {
  // An absent attribute and an empty one both end up as an empty field; text that cannot be
  // decoded is an error.
  if (value == nullptr) return EmptyBytes();
  std::optional<std::vector<uint8_t>> bytes = DecodeBase64(value);
  if (!bytes) {
    throw InvalidDataError("The encryption descriptor's '" + std::string(name) +
                           "' attribute is not valid base64.");
  }
  return std::make_shared<const std::vector<uint8_t>>(std::move(*bytes));
}

HashKind ParseHashAlgorithm(const char* value) {
  // A missing attribute becomes an empty name and so ends in the unsupported-hash error. The
  // comparison is case-sensitive.
  const std::string_view v = value != nullptr ? value : "";
  if (v == "SHA1") return HashKind::kSha1;
  if (v == "SHA256" || v == "SHA-256") return HashKind::kSha256;
  if (v == "SHA384" || v == "SHA-384") return HashKind::kSha384;
  if (v == "SHA512" || v == "SHA-512") return HashKind::kSha512;
  throw ExcelEncryptionException(2, "Unsupported hash algorithm '" + std::string(v) +
                                        "' in the encryption descriptor.");
}

// Reads one element's attributes in full before judging most of them, so a malformed number or bad
// Base64 is reported ahead of an unsupported cipher or key size. The hash name is the exception
// and is judged as it is read. The same function serves keyData and encryptedKey, so attributes
// that belong to just one of them must be allowed to be absent.
CryptoParameters ReadCryptoParameters(const char** atts, const TabuloOptions& options) {
  const char* v[kAttrCount];
  for (int i = 0; i < kAttrCount; ++i) v[i] = FindAttribute(atts, kAttrNames[static_cast<size_t>(i)]);
  CryptoParameters p;
  p.SaltSize = ReadInt(v[kSaltSize], kAttrNames[kSaltSize]);
  p.BlockSize = ReadInt(v[kBlockSize], kAttrNames[kBlockSize]);
  p.KeyBits = ReadInt(v[kKeyBits], kAttrNames[kKeyBits]);
  p.HashSize = ReadInt(v[kHashSize], kAttrNames[kHashSize]);
  p.Hash = ParseHashAlgorithm(v[kHashAlgorithm]);
  const std::string_view cipher = v[kCipherAlgorithm] != nullptr ? v[kCipherAlgorithm] : "";
  const std::string_view chaining = v[kCipherChaining] != nullptr ? v[kCipherChaining] : "";
  p.SaltValue = ReadBase64(v[kSaltValue], kAttrNames[kSaltValue]);
  p.SpinCount = ReadInt(v[kSpinCount], kAttrNames[kSpinCount]);
  p.EncryptedVerifierHashInput = ReadBase64(v[kVerifierHashInput], kAttrNames[kVerifierHashInput]);
  p.EncryptedVerifierHashValue = ReadBase64(v[kVerifierHashValue], kAttrNames[kVerifierHashValue]);
  p.EncryptedKeyValue = ReadBase64(v[kKeyValue], kAttrNames[kKeyValue]);

  // Just the first three letters count, so a name such as "AES128" passes too; the key length is
  // taken from keyBits.
  if (cipher.size() < 3 || cipher.substr(0, 3) != "AES") {
    throw ExcelEncryptionException(2, "Unsupported cipher algorithm '" + std::string(cipher) +
                                          "' in the encryption descriptor.");
  }
  if (chaining != "ChainingModeCBC") {
    throw ExcelEncryptionException(2, "Unsupported cipher chaining mode '" + std::string(chaining) +
                                          "' in the encryption descriptor.");
  }
  if (p.KeyBits != 128 && p.KeyBits != 192 && p.KeyBits != 256) {
    throw ExcelEncryptionException(2, "Unsupported key size (" + DecimalText(p.KeyBits) +
                                          " bits) in the encryption descriptor.");
  }
  if (p.BlockSize != 16) {
    throw ExcelEncryptionException(2, "Unsupported block size (" + DecimalText(p.BlockSize) +
                                          ") in the encryption descriptor; AES-CBC requires 16.");
  }
  // The range test comes first, so the cast to size_t cannot meet a negative number. A saltSize of
  // 16 needs a saltValue of 24 Base64 characters, which decode to 16 bytes.
  if (p.SaltSize < 1 || p.SaltSize > 64 ||
      static_cast<size_t>(p.SaltSize) != p.SaltValue->size()) {
    throw InvalidDataError("The encryption descriptor's salt size does not match its salt value.");
  }
  // The upper bound of 64 bytes is the length of a SHA-512 digest, the longest of the accepted
  // hashes.
  if (p.HashSize < 1 || p.HashSize > 64) {
    throw InvalidDataError("The encryption descriptor's hash size (" + DecimalText(p.HashSize) +
                           ") is out of range.");
  }
  // The parser only yields non-negative counts; the check keeps its sign
  // test for counts built in code.
  if (p.SpinCount < 0 || p.SpinCount > options.MaxPasswordSpinCount()) {
    throw ExcelLimitExceededException("MaxPasswordSpinCount", options.MaxPasswordSpinCount(),
                                      p.SpinCount);
  }
  return p;
}

// What the expat callbacks share with ParseAgile, reached through the parser's user-data pointer.
// It lives on ParseAgile's stack, which is enough because the callbacks run inside XML_Parse.
struct AgileState {
  XML_Parser parser = nullptr;
  const TabuloOptions* options = nullptr;
  // Holds the exception a callback caught, so that its type and message survive the trip through
  // the C parser.
  std::exception_ptr failure;
  bool syntax_failure = false;  // a refused construct: reported as not well-formed
  // Left unset until the element has been seen, which is how ParseAgile notices a missing one.
  std::optional<CryptoParameters> key_data;
  std::optional<CryptoParameters> password;
  // Starts empty rather than null, so a document without dataIntegrity still gives the descriptor
  // usable fields.
  ByteField hmac_key = EmptyBytes();
  ByteField hmac_value = EmptyBytes();
};

// Splits expat's "uri\x01local" (or "local" without a namespace).
void SplitName(const char* name, std::string_view& ns, std::string_view& local) {
  const std::string_view n(name);
  // An element in no namespace arrives without a separator and gets an empty ns, which OnStart
  // accepts as well as the expected URI.
  const size_t sep = n.find(kNsSeparator);
  if (sep == std::string_view::npos) {
    ns = {};
    local = n;
  } else {
    ns = n.substr(0, sep);
    local = n.substr(sep + 1);
  }
}

void XMLCALL OnStart(void* user, const XML_Char* name, const XML_Char** atts) {
  auto* s = static_cast<AgileState*>(user);
  // expat is C: nothing may unwind through it. The failure is kept and the
  // parser stopped; ParseAgile raises it afterwards.
  try {
    std::string_view ns;
    std::string_view local;
    // Elements are recognised by name and namespace alone; their depth and parent are not looked
    // at.
    SplitName(name, ns, local);
    const bool enc_ns = ns.empty() || ns == kEncryptionNs;
    if (local == "keyData" && enc_ns) {
      s->key_data = ReadCryptoParameters(atts, *s->options);
    } else if (local == "dataIntegrity" && enc_ns) {
      // Both values are decoded before either is stored, so a failure in the second does not leave
      // half a pair behind.
      ByteField key = ReadBase64(FindAttribute(atts, "encryptedHmacKey"), "encryptedHmacKey");
      ByteField value = ReadBase64(FindAttribute(atts, "encryptedHmacValue"), "encryptedHmacValue");
      s->hmac_key = std::move(key);
      s->hmac_value = std::move(value);
    } else if (local == "encryptedKey" && (ns.empty() || ns == kPasswordNs) && !s->password) {
      s->password = ReadCryptoParameters(atts, *s->options);
    }
  } catch (...) {
    s->failure = std::current_exception();
    // XML_FALSE makes the stop final instead of a pause, and XML_Parse then returns an error
    // status.
    XML_StopParser(s->parser, XML_FALSE);
  }
}

// Nothing happens at the end of an element, because the values needed are attributes and arrive
// with its start.
void XMLCALL OnEnd(void*, const XML_Char*) {}

void XMLCALL OnDoctype(void* user, const XML_Char*, const XML_Char*, const XML_Char*, int) {
  auto* s = static_cast<AgileState*>(user);
  // A flag is enough here, since ParseAgile supplies the message; throwing would unwind through
  // expat.
  s->syntax_failure = true;
  XML_StopParser(s->parser, XML_FALSE);
}

// Entity declarations can only come with a doctype, which stops the parser;
// this is the second lock on the door.
void XMLCALL OnEntity(void* user, const XML_Char*, int, const XML_Char*, int, const XML_Char*,
                      const XML_Char*, const XML_Char*, const XML_Char*) {
  auto* s = static_cast<AgileState*>(user);
  s->syntax_failure = true;
  XML_StopParser(s->parser, XML_FALSE);
}

// The outer message stays the same for each cause, and the particular reason travels as the nested
// exception.
[[noreturn]] void ThrowNotWellFormed(std::string inner) {
  throw InvalidDataError("The EncryptionInfo descriptor is not well-formed XML.",
                         std::make_exception_ptr(InvalidDataError(std::move(inner))));
}

std::shared_ptr<const EncryptionDescriptor> ParseAgile(std::span<const uint8_t> xml,
                                                       const TabuloOptions& options) {
  // XML_Parse takes its length as an int, so a larger size would not survive the cast below.
  if (xml.size() > static_cast<size_t>(INT32_MAX)) ThrowNotWellFormed("The document is too large.");
  AgileState s;
  s.options = &options;
  // Frees the parser on each way out. It must outlive the error reporting below, which still asks
  // the parser for its code, line and column.
  struct ParserFree {
    XML_Parser p;
    ~ParserFree() { XML_ParserFree(p); }
  } holder{XML_ParserCreateNS(nullptr, kNsSeparator)};
  if (holder.p == nullptr) throw std::bad_alloc();
  s.parser = holder.p;
  XML_SetUserData(holder.p, &s);
  XML_SetElementHandler(holder.p, OnStart, OnEnd);
  XML_SetStartDoctypeDeclHandler(holder.p, OnDoctype);
  XML_SetEntityDeclHandler(holder.p, OnEntity);
  XML_SetParamEntityParsing(holder.p, XML_PARAM_ENTITY_PARSING_NEVER);
  // The document goes in as one final chunk, so markup left open at its end is reported by this
  // same call.
  const XML_Status status = XML_Parse(holder.p, reinterpret_cast<const char*>(xml.data()),
                                      static_cast<int>(xml.size()), XML_TRUE);
  // These tests depend on their order. A callback that stops the parser also makes status an
  // error, so testing status first would replace the real cause with expat's message about an
  // aborted parse.
  if (s.failure) std::rethrow_exception(s.failure);
  if (s.syntax_failure) ThrowNotWellFormed("A document type declaration is not allowed.");
  if (status != XML_STATUS_OK) {
    const XML_Error code = XML_GetErrorCode(holder.p);
    const XML_LChar* text = XML_ErrorString(code);
    ThrowNotWellFormed(std::string(text != nullptr ? text : "unknown error") + " at line " +
                       DecimalText(static_cast<int64_t>(XML_GetCurrentLineNumber(holder.p))) +
                       ", column " +
                       DecimalText(static_cast<int64_t>(XML_GetCurrentColumnNumber(holder.p))) + ".");
  }
  // The two absences differ in kind: without keyData the descriptor is malformed, while without a
  // password encryptor it may be valid but cannot be opened with a password.
  if (!s.key_data) {
    throw InvalidDataError("The EncryptionInfo descriptor is missing its <keyData> element.");
  }
  if (!s.password) {
    throw ExcelEncryptionException(2, "The EncryptionInfo descriptor has no password key encryptor.");
  }
  auto d = std::make_shared<AgileDescriptor>();
  d->KeyData = std::move(*s.key_data);
  d->PasswordEncryptor = std::move(*s.password);
  d->EncryptedHmacKey = std::move(s.hmac_key);
  d->EncryptedHmacValue = std::move(s.hmac_value);
  return d;
}

}  // namespace

// Names for ToString, spelled differently from the hashAlgorithm values that ParseHashAlgorithm
// reads. The final return covers a value outside the enumerators.
std::string_view HashKindName(HashKind kind) {
  switch (kind) {
    case HashKind::kSha1: return "Sha1";
    case HashKind::kSha256: return "Sha256";
    case HashKind::kSha384: return "Sha384";
    case HashKind::kSha512: return "Sha512";
  }
  return "?";
}

std::shared_ptr<const EncryptionDescriptor> EncryptionDescriptor::Parse(
    std::span<const uint8_t> bytes, const TabuloOptions& options) {
  // Eight bytes cover the version and the four bytes after it, so both subspan calls below stay
  // within the input. An Agile stream of exactly eight bytes goes on to fail as XML.
  if (bytes.size() < 8) throw InvalidDataError(std::string(kTruncated));
  // Both numbers are little-endian: bytes 04 00 04 00 read as version 4.4.
  const uint16_t major = LoadLe16(bytes, 0);
  const uint16_t minor = LoadLe16(bytes, 2);
  // The minor number picks the scheme and the major number has to fit it. So 3.2 is Standard, 4.4
  // is Agile, 3.1 is refused as RC4 and 4.3 as extensible, while 2.1 matches none and ends as
  // unrecognized. Standard parsing starts at offset 4 because ParseStandard counts its offsets
  // from there; the Agile XML starts at 8.
  if (minor == 2 && (major == 2 || major == 3 || major == 4)) {
    return ParseStandard(bytes.subspan(4), major, minor);
  }
  if (major == 4 && minor == 4) return ParseAgile(bytes.subspan(8), options);
  if (minor == 1 && (major == 3 || major == 4)) ThrowRc4(major, minor);
  if (minor == 3 && (major == 3 || major == 4)) {
    throw ExcelEncryptionException(2, "This workbook uses extensible encryption (EncryptionInfo " +
                                          Version(major, minor) + "), which is not supported.");
  }
  throw ExcelEncryptionException(2, "Unrecognized EncryptionInfo version " + Version(major, minor) +
                                        ".");
}

std::string StandardDescriptor::ToString() const {
  return "StandardDescriptor { AlgId = " + DecimalText(AlgId) + ", KeyBits = " +
         DecimalText(KeyBits) + ", Salt = " + std::string(Bytes(Salt)) +
         ", EncryptedVerifier = " + std::string(Bytes(EncryptedVerifier)) +
         ", EncryptedVerifierHash = " + std::string(Bytes(EncryptedVerifierHash)) + " }";
}

std::string CryptoParameters::ToString() const {
  return "CryptoParameters { SaltSize = " + DecimalText(SaltSize) + ", BlockSize = " +
         DecimalText(BlockSize) + ", KeyBits = " + DecimalText(KeyBits) + ", HashSize = " +
         DecimalText(HashSize) + ", Hash = " + std::string(HashKindName(Hash)) +
         ", SaltValue = " + std::string(Bytes(SaltValue)) + ", SpinCount = " +
         DecimalText(SpinCount) + ", EncryptedVerifierHashInput = " +
         std::string(Bytes(EncryptedVerifierHashInput)) + ", EncryptedVerifierHashValue = " +
         std::string(Bytes(EncryptedVerifierHashValue)) + ", EncryptedKeyValue = " +
         std::string(Bytes(EncryptedKeyValue)) + " }";
}

// Both parameter sets are rendered by CryptoParameters::ToString, so a field added there shows up
// here twice.
std::string AgileDescriptor::ToString() const {
  return "AgileDescriptor { KeyData = " + KeyData.ToString() + ", PasswordEncryptor = " +
         PasswordEncryptor.ToString() + ", EncryptedHmacKey = " +
         std::string(Bytes(EncryptedHmacKey)) + ", EncryptedHmacValue = " +
         std::string(Bytes(EncryptedHmacValue)) + " }";
}

}  // namespace tabulo::crypto
