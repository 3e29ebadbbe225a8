#include "platform/net/URL.h"

#include <gtest/gtest.h>

namespace kestrune::platform {
namespace {

TEST(URLTest, ReferencesAreKeptAsWrittenWithTheirOrigin) {
  struct {
    std::string_view text;
    std::string_view scheme;
    std::string_view origin;
  } const cases[] = {
      {"https://example.org", "https", "https://example.org:443"},
      {"https://example.org/", "https", "https://example.org:443"},
      {"http://example.org/a//b/../c/./d", "http", "http://example.org:80"},
      {"HTTPS://Example.ORG/Path", "https", "https://example.org:443"},
      {"https://example.org:443/", "https", "https://example.org:443"},
      {"https://example.org:/", "https", "https://example.org:443"},
      {"https://example.org:0443/", "https", "https://example.org:443"},
      {"https://example.org:0/", "https", "https://example.org:0"},
      {"https://example.org:000", "https", "https://example.org:0"},
      {"https://example.org:8443", "https", "https://example.org:8443"},
      {"http://example.org:443/", "http", "http://example.org:443"},
      {"https://example.org:99999/", "https", "https://example.org:99999"},
      {"https://example.org:4294967739/", "https", "https://example.org:4294967739"},  // 2^32 + 443
      {"https://user:pass@example.org/", "https", "https://example.org:443"},
      {"https://example.org@evil.example/", "https", "https://evil.example:443"},
      {"https://example.org?q=1#f", "https", "https://example.org:443"},
      {"https://example.org./", "https", "https://example.org.:443"},
      {"https://ex%61mple.org/", "https", "https://ex%61mple.org:443"},
      {"https://127.0.0.1:8080/x", "https", "https://127.0.0.1:8080"},
      {"https://127.0.0.1.example.org/", "https", "https://127.0.0.1.example.org:443"},
      {"http://u@10.0.0.1.nip.IO:81/?a=//2", "http", "http://10.0.0.1.nip.io:81"},
      {"https://1.2.3.4.5:80/", "https", "https://1.2.3.4.5:80"},
      {"https://999.1.1.1/", "https", "https://999.1.1.1:443"},
      {"//127.0.0.1-a/x", "", ""},
      {"a/b//1.2.3.4.5", "", ""},
      {"x:y//1", "x", ""},
      {"?u=http://1.2.3.4", "", ""},
      {"https://[::1]:8443/", "https", "https://[::1]:8443"},
      {"https://[2001:DB8::A]/", "https", "https://[2001:db8::a]:443"},
      {"ftp://example.org/", "ftp", "ftp://example.org"},
      {"ftp://example.org:21/", "ftp", "ftp://example.org:21"},
      {"h+t-t.p://x", "h+t-t.p", "h+t-t.p://x"},
      {"file:///etc/passwd", "file", ""},
      {"mailto:a@example.org", "mailto", ""},
      {"https:example.org", "https", ""},
      {"https:///path", "https", ""},
      {"https://:443/", "https", ""},
      {"data:,x", "data", ""},
      {"//example.org/x", "", ""},
      {"/files?path=%2FDocs", "", ""},
      {"relative/path", "", ""},
      {"?q", "", ""},
      {"#f", "", ""},
      {".", "", ""},
      {"/", "", ""},
      {"%20", "", ""},
      {"https://example.org/%E2%82%AC?%ff#%00", "https", "https://example.org:443"},
      {"https://example.org/!$&'()*+,;=:@-._~", "https", "https://example.org:443"},
      {"https://example.org/?a=/?:@&b=!$'()*+,;", "https", "https://example.org:443"},
  };
  for (const auto& [text, scheme, origin] : cases) {
    const auto url = URL::parse(text);
    ASSERT_TRUE(url) << text;
    EXPECT_EQ(url->absoluteString(), text);
    EXPECT_EQ(url->scheme(), scheme) << text;
    EXPECT_EQ(url->origin(), origin) << text;
  }
}

TEST(URLTest, WhatTheGrammarForbidsIsRefused) {
  const std::string_view cases[] = {
      "",
      " ",
      "\n",
      "https://example.org/a b",
      " https://example.org",
      "https://example.org ",
      "https://example.org/\n",
      "https://example.org/\t",
      std::string_view("https://example.org/\0", 21),
      std::string_view("\0", 1),
      "https://exam ple.org/",
      "https://example.org/%",
      "https://example.org/%2",
      "https://example.org/%G0",
      "https://example.org/%0g",
      "https://ex%ZZample.org/",
      "https://example.org:port/",
      "https://example.org:-1/",
      "https://example.org:80:80/",
      "https://[::1/",
      "https://::1]/",
      "https://[::g]/",
      "https://[]/",
      "https://a@b@c/",
      "https://example.org:443x/",
      "https://[::1]x/",
      "//example.org:port",
      "//a@b@c",
      "1https://example.org",
      "://example.org",
      ":",
      ":80",
      "+a:b",
      "https://example.org/a#b#c",
      "https://example.org/\"",
      "https://example.org/<>",
      "https://example.org/^",
      "https://example.org/`",
      "https://example.org/{}",
      "https://example.org/|",
      "https://example.org\\path",
      "https://example.org/[",
      "https://example.org/?[",
      "https://example.org/#[",
      "https://example.org/\u00FC",
      "https://\u00FC.example/",
      "\uFEFFhttps://example.org",
      "https://example.org/\xFF",
      "\xFF",
      "https://example.org/\x7F",
  };
  for (const auto text : cases) EXPECT_FALSE(URL::parse(text)) << "'" << text << "'";
}

TEST(URLTest, LongReferencesAreParsed) {
  const std::string text = "https://example.org/" + std::string(1'000'000, 'a');
  const auto url = URL::parse(text);
  ASSERT_TRUE(url);
  EXPECT_EQ(url->absoluteString(), text);
}

TEST(URLTest, CopiesAreIndependentOfTheText) {
  std::optional<URL> copy;
  {
    std::string text = "https://example.org/path";
    copy = URL::parse(text);
    text.assign(text.size(), 'x');
  }
  EXPECT_EQ(copy->absoluteString(), "https://example.org/path");
}

TEST(URLTest, EachByteIsEncodedOrKept) {
  const std::string_view kept =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-._~!$&'()*+,;=:@/";
  for (int byte = 0; byte < 128; ++byte) {
    const std::string text(1, static_cast<char>(byte));
    std::string expected = text;
    if (kept.find(text) == std::string_view::npos) {
      const char* const digits = "0123456789ABCDEF";
      expected = std::string("%") + digits[byte / 16] + digits[byte % 16];
    }
    EXPECT_EQ(percentEncodedForURLPath(text), expected) << byte;
  }
}

TEST(URLTest, TextsAreEncodedByteByByte) {
  struct {
    std::string_view text;
    std::string_view expected;
  } const cases[] = {
      {"", ""},
      {"/", "/"},
      {"///", "///"},
      {"/Docs/a b.txt", "/Docs/a%20b.txt"},
      {"/a//b/", "/a//b/"},
      {"/a/../b/./c", "/a/../b/./c"},
      {"100%", "100%25"},
      {"%2F", "%252F"},
      {"a?b#c", "a%3Fb%23c"},
      {"a+b=c&d;e@f:g", "a+b=c&d;e@f:g"},
      {"[]{}|\\^`\"<>", "%5B%5D%7B%7D%7C%5C%5E%60%22%3C%3E"},
      {"\u00FC", "%C3%BC"},
      {"u\u0308", "u%CC%88"},
      {"\u20AC", "%E2%82%AC"},
      {"\U0001F600", "%F0%9F%98%80"},
      {"\U0010FFFF", "%F4%8F%BF%BF"},
      {"\u202Eabc", "%E2%80%AEabc"},
      {std::string_view("a\0b", 3), "a%00b"},
      {"a\r\nb", "a%0D%0Ab"},
  };
  for (const auto& [text, expected] : cases)
    EXPECT_EQ(percentEncodedForURLPath(text), expected) << text;
}

TEST(URLTest, BytesThatAreNoTextAreNotEncoded) {
  const char* const cases[] = {
      "\xFF",
      "\xFE",
      "\x80",
      "\xC3",
      "a\xC3",
      "\xC3(",
      "\xC0\x80",
      "\xC1\xBF",
      "\xE0\x80\x80",
      "\xE2\x82",
      "\xED\xA0\x80",
      "\xED\xBF\xBF",
      "\xF0\x80\x80\x80",
      "\xF4\x90\x80\x80",
      "\xF5\x80\x80\x80",
      "ok\xFFok",
  };
  for (const char* text : cases)
    EXPECT_FALSE(percentEncodedForURLPath(text)) << testing::PrintToString(text);
}

TEST(URLTest, EncodedTextsAreValidPaths) {
  for (int byte = 0; byte < 128; ++byte) {
    const std::string path =
        "/" + *percentEncodedForURLPath(std::string(1, static_cast<char>(byte)));
    EXPECT_TRUE(URL::parse("https://example.org" + path)) << path;
  }
}

}  // namespace
}  // namespace kestrune::platform
