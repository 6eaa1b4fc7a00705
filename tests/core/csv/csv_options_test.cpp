/*
 * Checks the CSV option and dialect values and the text encoding helpers without parsing any
 * input. Options change by copy: a With call yields a new value, so the shared default can seed
 * the variants tested here. Printed text is checked apart from equality and hash because some
 * members count in a comparison yet do not show in ToString. Validation is a step of its own, so
 * an invalid dialect can be built first and is rejected when Validate runs.
 */
#include "core/csv/csv_options.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "core/io/errors.h"

namespace tabulo {
namespace {

TEST(CsvReaderOptionsTest, DefaultsAndPrintedForms) {
  const CsvReaderOptions& d = CsvReaderOptions::Default();
  EXPECT_EQ(&d, &CsvReaderOptions::Default());  // one shared instance
  // Delimiter and quote are byte values, and they print as numbers too: 44 is the comma and 34 the
  // double quote.
  EXPECT_EQ(d.Delimiter(), 44);
  EXPECT_EQ(d.Quote(), 34);
  EXPECT_FALSE(d.Encoding());
  EXPECT_TRUE(d.DetectEncodingFromByteOrderMark());
  // 32 * 1024 * 1024, that is 32 MiB.
  EXPECT_EQ(d.MaxCellBytes(), 33554432);
  EXPECT_FALSE(d.InternStrings());
  // An override starts out absent, which is a different state from one that holds false or repeats
  // the limit; the equality test below relies on that.
  EXPECT_FALSE(d.MaxCellBytesOverride());
  EXPECT_FALSE(d.InternStringsOverride());
  EXPECT_FALSE(d.SniffDialect());
  // With no encoding set the input counts as UTF-8, although Encoding() itself is absent.
  EXPECT_TRUE(d.IsUtf8());

  struct Case {
    const char* name;
    CsvReaderOptions options;
    std::string printed;
  };
  const Case cases[] = {
      {"default", d,
       "CsvReaderOptions { Delimiter = 44, Quote = 34, Encoding = , "
       "DetectEncodingFromByteOrderMark = True, SniffDialect = False }"},
      // Members outside the printed form change nothing in it.
      {"unprinted members",
       d.WithMaxCellBytes(5).WithInternStrings(true).WithMaxCellBytesOverride(5).WithInternStringsOverride(true),
       "CsvReaderOptions { Delimiter = 44, Quote = 34, Encoding = , "
       "DetectEncodingFromByteOrderMark = True, SniffDialect = False }"},
      {"every printed member",
       d.WithDialect(TextEncoding::kUtf16Be, 9, 39).WithDetectEncodingFromByteOrderMark(false).WithSniffDialect(true),
       "CsvReaderOptions { Delimiter = 9, Quote = 39, Encoding = " +
           std::string(EncodingName(TextEncoding::kUtf16Be)) +
           ", DetectEncodingFromByteOrderMark = False, SniffDialect = True }"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.options.ToString(), c.printed);
  }
  // Copy-and-replace never touches the shared default.
  EXPECT_EQ(d.ToString(), cases[0].printed);
  EXPECT_EQ(d, CsvReaderOptions());
}

TEST(CsvReaderOptionsTest, EqualityAndHashCoverEveryMember) {
  const CsvReaderOptions base = CsvReaderOptions::Default();
  using Variant = std::function<CsvReaderOptions(const CsvReaderOptions&)>;
  struct Case {
    const char* name;
    Variant make;
  };
  // Each entry changes one member of the base, so a member left out of the comparison or the hash
  // fails under its own name. Some set a value that is easily taken for the default: UTF-8 against
  // no encoding, or an override of false against none.
  const Case differ[] = {
      {"delimiter", [](auto& o) { return o.WithDelimiter(';'); }},
      {"quote", [](auto& o) { return o.WithQuote('\''); }},
      {"encoding present vs absent", [](auto& o) { return o.WithEncoding(TextEncoding::kUtf8); }},
      {"encoding", [](auto& o) { return o.WithEncoding(TextEncoding::kUtf32Le); }},
      {"bom", [](auto& o) { return o.WithDetectEncodingFromByteOrderMark(false); }},
      {"max cell bytes (prints the same)", [](auto& o) { return o.WithMaxCellBytes(1); }},
      {"intern", [](auto& o) { return o.WithInternStrings(true); }},
      {"override equal to the limit vs absent", [](auto& o) { return o.WithMaxCellBytesOverride(o.MaxCellBytes()); }},
      {"intern override", [](auto& o) { return o.WithInternStringsOverride(false); }},
      {"sniff", [](auto& o) { return o.WithSniffDialect(true); }},
  };
  for (const Case& c : differ) {
    SCOPED_TRACE(c.name);
    const CsvReaderOptions v = c.make(base);
    EXPECT_FALSE(v == base);
    // Compared in both directions, so a one-sided comparison cannot pass.
    EXPECT_FALSE(base == v);
    // Built twice the same way: equal, with equal hashes.
    const CsvReaderOptions w = c.make(base);
    EXPECT_TRUE(v == w);
    EXPECT_EQ(v.Hash(), w.Hash());
    // Unequal values may share a hash in general; this asks the hash to tell these particular
    // variants from the base.
    EXPECT_NE(v.Hash(), base.Hash());
  }
  // Setting nullopt clears an earlier encoding and leads back to a value equal to the base.
  EXPECT_EQ(base.WithEncoding(TextEncoding::kUtf16Le).WithEncoding(std::nullopt), base);
  EXPECT_EQ(base.WithDialect(TextEncoding::kUtf16Le, 9, 39),
            base.WithDelimiter(9).WithQuote(39).WithEncoding(TextEncoding::kUtf16Le));
}

TEST(CsvReaderOptionsTest, ValidationOrderAndMessages) {
  const std::string kEqual = "Delimiter and Quote must be different bytes. (Parameter 'options')";
  const std::string kDelimiter = "Delimiter cannot be a carriage return or line feed. (Parameter 'options')";
  const std::string kQuote = "Quote cannot be a carriage return or line feed. (Parameter 'options')";
  struct Case {
    uint8_t delimiter;
    uint8_t quote;
    std::string message;  // "" = valid
  };
  // The pairs pin the order of the checks: equal bytes first, then the delimiter, then the quote.
  // 10/10 breaks all three rules and reports the equal-bytes message; 10/13 breaks the last two
  // and reports the delimiter. 0/255 shows that both ends of the byte range are accepted.
  const Case cases[] = {
      {59, 59, kEqual},     {10, 10, kEqual},     {13, 13, kEqual}, {10, 34, kDelimiter},
      {34, 34, kEqual}, {13, 34, kDelimiter}, {10, 13, kDelimiter}, {44, 13, kQuote},
      {44, 10, kQuote},     {9, 39, ""},          {44, 34, ""},     {0, 255, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.delimiter) + "/" + std::to_string(c.quote));
    const CsvReaderOptions o = CsvReaderOptions::Default().WithDelimiter(c.delimiter).WithQuote(c.quote);
    try {
      o.Validate();
      // Reached when Validate returns normally. For a pair that expects a message this comparison
      // fails, so a missing exception is caught.
      EXPECT_EQ(c.message, "");
    } catch (const ArgumentError& e) {
      EXPECT_EQ(e.Kind(), FailureKind::kArgument);
      EXPECT_EQ(e.ParamName(), "options");
      EXPECT_EQ(e.Message(), c.message);
    }
  }
}

TEST(CsvDialectTest, PrintedFormEqualityAndHash) {
  const CsvDialect fallback;
  EXPECT_EQ(fallback.ToString(),
            "CsvDialect { Delimiter = 44, Quote = 34, Encoding = , HasByteOrderMark = False }");
  const CsvDialect bom{9, 39, TextEncoding::kUtf16Le, true};
  EXPECT_EQ(bom.ToString(), "CsvDialect { Delimiter = 9, Quote = 39, Encoding = " +
                                std::string(EncodingName(TextEncoding::kUtf16Le)) +
                                ", HasByteOrderMark = True }");
  // Each variant departs from the fallback dialect in one member.
  const CsvDialect variants[] = {
      {59, 34, std::nullopt, false},
      {44, 39, std::nullopt, false},
      {44, 34, TextEncoding::kUtf8, false},
      {44, 34, std::nullopt, true},
  };
  for (const CsvDialect& v : variants) {
    SCOPED_TRACE(v.ToString());
    EXPECT_NE(v, fallback);
    CsvDialect copy = v;
    EXPECT_EQ(copy, v);
    EXPECT_EQ(copy.Hash(), v.Hash());
  }
}

TEST(TextEncodingTest, CodePagesAndNamesAreDistinct) {
  const TextEncoding all[] = {TextEncoding::kUtf8, TextEncoding::kUtf16Le, TextEncoding::kUtf16Be,
                              TextEncoding::kUtf32Le, TextEncoding::kUtf32Be};
  EXPECT_EQ(CodePage(TextEncoding::kUtf8), 65001);
  for (TextEncoding a : all) {
    EXPECT_FALSE(EncodingName(a).empty());
    for (TextEncoding b : all) {
      if (a == b) continue;
      EXPECT_NE(CodePage(a), CodePage(b));
      EXPECT_NE(EncodingName(a), EncodingName(b));
    }
  }
  EXPECT_FALSE(CsvReaderOptions::Default().WithEncoding(TextEncoding::kUtf16Le).IsUtf8());
  EXPECT_TRUE(CsvReaderOptions::Default().WithEncoding(TextEncoding::kUtf8).IsUtf8());
}

}  // namespace
}  // namespace tabulo
