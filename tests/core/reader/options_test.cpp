/*
 * GoogleTest cases that fix the observable behaviour of the reader options, the password object
 * they carry and the exceptions raised for limits and encryption. Options are built by chaining
 * With calls, each of which returns a changed copy, and are then compared through their printed
 * text, equality and hash. Passwords enter as UTF-8 or UTF-16, are read back as UTF-16 code units,
 * and must print only as a fixed marker. Most tests walk a table of named rows, so new behaviour
 * is usually covered by adding a row. Expected strings are matched exactly, so a change in
 * wording, spacing or member order shows up here.
 */
#include "core/reader/options.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "core/io/errors.h"
#include "core/io/string_cache.h"
#include "core/io/utf8_text.h"

namespace tabulo {
namespace {

// Printed form of untouched options. An unset password or CSV member prints as nothing after its
// equals sign, which is why there are two spaces before the closing brace. Booleans print
// capitalised.
constexpr const char* kDefaultPrinted =
    "TabuloOptions { MaxTotalDecompressedBytes = 536870912, MaxCellBytes = 33554432, "
    "MaxSharedStringBytes = 134217728, MaxZipEntries = 65536, PrefetchDecompression = False, "
    "VerifyZipChecksums = True, InternStrings = False, Password = , VerifyEncryptedIntegrity = False, "
    "MaxPasswordSpinCount = 100000, Csv =  }";

TEST(TabuloOptionsTest, DefaultsAndPrintedForms) {
  const TabuloOptions& d = TabuloOptions::Default();
  // Compares addresses, not values: each call must hand back the same shared object.
  EXPECT_EQ(&d, &TabuloOptions::Default());
  EXPECT_EQ(d.MaxTotalDecompressedBytes(), 536870912);
  EXPECT_EQ(d.MaxCellBytes(), 33554432);
  EXPECT_EQ(d.MaxSharedStringBytes(), 134217728);
  EXPECT_EQ(d.MaxZipEntries(), 65536);
  EXPECT_FALSE(d.PrefetchDecompression());
  EXPECT_TRUE(d.VerifyZipChecksums());
  EXPECT_FALSE(d.InternStrings());
  // Unset is a null pointer, which differs from a password that is set but empty.
  EXPECT_FALSE(d.Password());
  EXPECT_FALSE(d.VerifyEncryptedIntegrity());
  EXPECT_EQ(d.MaxPasswordSpinCount(), 100000);
  EXPECT_FALSE(d.Csv());

  struct Case {
    const char* name;
    TabuloOptions options;
    std::string printed;
  };
  // The second row moves each member away from its default, so a member dropped from the printer
  // or from a With copy changes the text. Limits are stored as given: -1 and 0 come back
  // unchanged, and 1 << 40 prints as 1099511627776, which needs 64 bits. The delimiter prints as
  // its character code, so ';' appears as 59.
  const Case cases[] = {
      {"default", d, kDefaultPrinted},
      {"every member set",
       d.WithMaxTotalDecompressedBytes(-1)
           .WithMaxCellBytes(0)
           .WithMaxSharedStringBytes(int64_t{1} << 40)
           .WithMaxZipEntries(3)
           .WithPrefetchDecompression(true)
           .WithVerifyZipChecksums(false)
           .WithInternStrings(true)
           .WithPassword(ExcelPassword::FromUtf8("swordfish"))
           .WithVerifyEncryptedIntegrity(true)
           .WithMaxPasswordSpinCount(7)
           .WithCsv(std::make_shared<const CsvReaderOptions>(CsvReaderOptions::Default().WithDelimiter(';'))),
       "TabuloOptions { MaxTotalDecompressedBytes = -1, MaxCellBytes = 0, "
       "MaxSharedStringBytes = 1099511627776, MaxZipEntries = 3, PrefetchDecompression = True, "
       "VerifyZipChecksums = False, InternStrings = True, Password = ExcelPassword(set), "
       "VerifyEncryptedIntegrity = True, MaxPasswordSpinCount = 7, Csv = CsvReaderOptions { "
       "Delimiter = 59, Quote = 34, Encoding = , DetectEncodingFromByteOrderMark = True, "
       "SniffDialect = False } }"},
  };
  for (const Case& c : cases) {
    // Adds the row name to a failure message; without it, all rows would fail at the same source
    // line with nothing to tell them apart.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.options.ToString(), c.printed);
  }
  // Copy-and-replace leaves the shared default as it was.
  const TabuloOptions prefetch = d.WithPrefetchDecompression(true);
  EXPECT_TRUE(prefetch.PrefetchDecompression());
  EXPECT_EQ(d.ToString(), kDefaultPrinted);
}

TEST(TabuloOptionsTest, EqualityAndHash) {
  const TabuloOptions d = TabuloOptions::Default();
  const PasswordPtr pw = ExcelPassword::FromUtf8("same");
  // Same text as pw but a separate object, which is what lets the table tell identity from
  // content.
  const PasswordPtr same_text = ExcelPassword::FromUtf8("same");
  using Variant = std::function<TabuloOptions(const TabuloOptions&)>;
  // Both variants are applied to the same default options, so a row differs only in what its two
  // functions change.
  struct Case {
    const char* name;
    Variant a;
    Variant b;
    bool equal;
  };
  // Builds a new object on each call. Two calls with ';' therefore give different pointers with
  // equal content, and the "csv by value" row passes only if equality looks through the pointer.
  // Passwords go the other way and compare by object.
  auto csv = [](uint8_t delimiter) {
    return std::make_shared<const CsvReaderOptions>(CsvReaderOptions::Default().WithDelimiter(delimiter));
  };
  const Variant same = [](auto& o) { return o; };
  const Case cases[] = {
      {"defaults", same, same, true},
      {"one password object", [&](auto& o) { return o.WithPassword(pw); }, [&](auto& o) { return o.WithPassword(pw); }, true},
      {"two password objects with one text", [&](auto& o) { return o.WithPassword(pw); },
       [&](auto& o) { return o.WithPassword(same_text); }, false},
      {"password vs none", [&](auto& o) { return o.WithPassword(pw); }, same, false},
      {"csv by value", [&](auto& o) { return o.WithCsv(csv(';')); }, [&](auto& o) { return o.WithCsv(csv(';')); }, true},
      {"csv differs", [&](auto& o) { return o.WithCsv(csv(';')); }, [&](auto& o) { return o.WithCsv(csv('\t')); }, false},
      {"csv vs none", [&](auto& o) { return o.WithCsv(csv(',')); }, same, false},
      {"total bytes", [](auto& o) { return o.WithMaxTotalDecompressedBytes(1); }, same, false},
      {"cell bytes", [](auto& o) { return o.WithMaxCellBytes(1); }, same, false},
      {"shared strings", [](auto& o) { return o.WithMaxSharedStringBytes(1); }, same, false},
      {"zip entries", [](auto& o) { return o.WithMaxZipEntries(1); }, same, false},
      {"prefetch", [](auto& o) { return o.WithPrefetchDecompression(true); }, same, false},
      {"checksums", [](auto& o) { return o.WithVerifyZipChecksums(false); }, same, false},
      {"intern", [](auto& o) { return o.WithInternStrings(true); }, same, false},
      {"integrity", [](auto& o) { return o.WithVerifyEncryptedIntegrity(true); }, same, false},
      {"spin count", [](auto& o) { return o.WithMaxPasswordSpinCount(1); }, same, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const TabuloOptions a = c.a(d);
    const TabuloOptions b = c.b(d);
    EXPECT_EQ(a == b, c.equal);
    // Checks the reverse order too, since a null member on one side only, as in "password vs
    // none", must give the same answer from either side.
    EXPECT_EQ(b == a, c.equal);
    // Equal options must hash alike, but unequal ones may collide, so nothing is asserted about
    // their hashes.
    if (c.equal) {
      EXPECT_EQ(a.Hash(), b.Hash());
    }
  }
  // Copies share the password and CSV objects rather than duplicating them.
  const TabuloOptions with = d.WithPassword(pw).WithCsv(csv(';'));
  const TabuloOptions copy = with.WithMaxZipEntries(2);
  // Pointer comparison: an equal but duplicated object would fail here.
  EXPECT_EQ(copy.Password(), pw);
  EXPECT_EQ(copy.Csv(), with.Csv());
}

TEST(ExcelPasswordTest, HoldsCodeUnitsAndNeverPrintsThem) {
  struct Case {
    const char* name;
    std::string utf8;
    std::u16string units;
  };
  // Expected values count UTF-16 units, not characters: U+1F600 takes four UTF-8 bytes and becomes
  // two units. The literal is split after \xFF because a hex escape takes in all following hex
  // digits, and 'b' is one.
  const Case cases[] = {
      {"empty is a valid password", "", u""},
      {"ascii", "Secret-42", u"Secret-42"},
      {"two and three bytes", "p\xC3\xA4\xE2\x82\xAC", u"p\u00E4\u20AC"},
      {"astral as surrogate pair", "\xF0\x9F\x98\x80", u"\U0001F600"},
      {"invalid becomes U+FFFD", "a\xFF" "b\xC0\xAF", u"a\uFFFDb\uFFFD\uFFFD"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const PasswordPtr p = ExcelPassword::FromUtf8(c.utf8);
    ASSERT_TRUE(p);
    EXPECT_EQ(p->CodeUnits(), c.units);
    EXPECT_EQ(p->ToString(), "ExcelPassword(set)");
    const std::string printed = TabuloOptions::Default().WithPassword(p).ToString();
    EXPECT_NE(printed.find("Password = ExcelPassword(set)"), std::string::npos);
    // Searching for an empty string succeeds at position 0, so the empty password has to skip this
    // check.
    if (!c.utf8.empty()) {
      EXPECT_EQ(printed.find(c.utf8), std::string::npos);
    }
  }

  // A private copy: the caller's buffer may change afterwards.
  std::u16string mine = u"original";
  const PasswordPtr p = ExcelPassword::FromUtf16(mine);
  mine[0] = u'X';
  EXPECT_EQ(p->CodeUnits(), u"original");
  // The length counts code units and wins over the terminator: 2 keeps "ab" from "abc".
  EXPECT_EQ(ExcelPassword::FromUtf16(u"abc", 2)->CodeUnits(), u"ab");
  // Zero length with a non-null pointer is an empty password, not an error.
  EXPECT_EQ(ExcelPassword::FromUtf8("abc", 0)->CodeUnits(), u"");
}

// The password's own decoder used to turn every byte of an ill-formed
// sequence into a U+FFFD of its own, so "a" E2 82 "b" derived its key from
// "a\uFFFD\uFFFDb" where every other program (and our text decoder) reads
// "a\uFFFDb". Each case is also held to the library's text decoder.
TEST(ExcelPasswordTest, InvalidUtf8PasswordReadsAsTheTextDecoderReadsIt) {
  struct Case {
    const char* name;
    std::string utf8;
    std::u16string units;
  };
  // A cut-off prefix of a valid sequence gives one U+FFFD as a whole, so E2 82 before 'b' yields
  // one. A byte that cannot start or continue a sequence gives one by itself: after E0 the next
  // byte must be at least A0, so E0 80 AF yields three. F4 90 80 80 yields four because 90 would
  // pass U+10FFFF.
  const Case cases[] = {
      {"truncated three-byte inside", "a\xE2\x82" "b", u"a\uFFFDb"},
      {"truncated two-byte at the end", "pw\xC3", u"pw\uFFFD"},
      {"truncated four-byte", "\xF0\x9F\x98" "x", u"\uFFFDx"},
      {"truncated four-byte at the end", "x\xF0\x9F", u"x\uFFFD"},
      {"lone continuations", "\x80\xBF", u"\uFFFD\uFFFD"},
      {"overlong slash", "\xC0\xAF", u"\uFFFD\uFFFD"},
      {"overlong three-byte", "\xE0\x80\xAF", u"\uFFFD\uFFFD\uFFFD"},
      {"encoded surrogate", "\xED\xA0\x80", u"\uFFFD\uFFFD\uFFFD"},
      {"above U+10FFFF", "\xF4\x90\x80\x80", u"\uFFFD\uFFFD\uFFFD\uFFFD"},
      {"bytes F5 to FF", "\xF5\xFA\xFF", u"\uFFFD\uFFFD\uFFFD"},
      {"valid astral then cut short", "\xF0\x9F\x98\x80\xE2\x82", u"\U0001F600\uFFFD"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The same bytes go through the two-step decoder, the direct conversion and both password
    // overloads, so none can drift from the others.
    EXPECT_EQ(Utf8Text::ToUtf16(DecodeUtf8(Utf8Text::Bytes(c.utf8))), c.units);
    EXPECT_EQ(Utf8Text::ToUtf16(c.utf8), c.units);
    EXPECT_EQ(ExcelPassword::FromUtf8(c.utf8)->CodeUnits(), c.units);
    EXPECT_EQ(ExcelPassword::FromUtf8(c.utf8.data(), c.utf8.size())->CodeUnits(), c.units);
  }
}

TEST(ExcelPasswordTest, NullPasswordIsAnArgumentNullFailure) {
  // A null pointer fails whatever the length, including 0, where a non-null pointer would give an
  // empty password.
  const std::function<void()> nulls[] = {
      [] { (void)ExcelPassword::FromUtf8(nullptr, 0); },
      [] { (void)ExcelPassword::FromUtf16(nullptr, 3); },
  };
  for (const auto& f : nulls) {
    try {
      f();
      // Reached only when the call returns normally; otherwise a missing exception would let the
      // test pass unnoticed.
      ADD_FAILURE() << "no failure";
    } catch (const ArgumentNullError& e) {
      EXPECT_EQ(e.ParamName(), "password");
      EXPECT_EQ(e.Message(), "Value cannot be null. (Parameter 'password')");
    }
  }
}

TEST(ReaderFailuresTest, MembersAndMessages) {
  struct LimitCase {
    const char* name;
    int64_t limit;
    int64_t actual;
    std::string message;
  };
  // The first two rows sit one past their limit. The exception formats the pair it is given
  // without comparing them, so -1 against 100000 keeps the same wording.
  const LimitCase limits[] = {
      {"Rows", 1048576, 1048577, "Rows limit exceeded: 1048577 exceeds 1048576."},
      {"Columns", 16384, 16385, "Columns limit exceeded: 16385 exceeds 16384."},
      {"ArrayMaxLength", 2147483591, int64_t{1} << 40,
       "ArrayMaxLength limit exceeded: 1099511627776 exceeds 2147483591."},
      {"MaxPasswordSpinCount", 100000, -1, "MaxPasswordSpinCount limit exceeded: -1 exceeds 100000."},
  };
  for (const LimitCase& c : limits) {
    SCOPED_TRACE(c.name);
    const ExcelLimitExceededException e(c.name, c.limit, c.actual);
    EXPECT_EQ(e.LimitName(), c.name);
    EXPECT_EQ(e.Limit(), c.limit);
    EXPECT_EQ(e.Actual(), c.actual);
    EXPECT_EQ(e.Message(), c.message);
    // Callers that catch only std::exception must see the same text as Message().
    EXPECT_STREQ(e.what(), c.message.c_str());
    EXPECT_EQ(e.Kind(), FailureKind::kLimitExceeded);
  }
  // The reason is a plain integer that must survive unchanged next to a message chosen by the
  // caller.
  for (int32_t reason : {0, 1, 2, 3}) {
    SCOPED_TRACE(reason);
    const std::string text = "message " + std::to_string(reason);
    const ExcelEncryptionException e(reason, text);
    EXPECT_EQ(e.Reason(), reason);
    EXPECT_EQ(e.Message(), text);
    EXPECT_EQ(e.Kind(), FailureKind::kEncryption);
    // An input/output failure kind: caught as one.
    const IoError& io = e;
    // Reading through the base reference shows that the message is still there for handlers that
    // catch IoError.
    EXPECT_EQ(io.Message(), text);
  }
}

}  // namespace
}  // namespace tabulo
