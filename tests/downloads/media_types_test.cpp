/*
 * Checks how a content type is chosen, either from a file's extension or from the first bytes of
 * its content, and how the extension is cut from a path. The extension checks are direct calls.
 * The content checks run from a table in which each row becomes a test of its own and shares no
 * state with the others.
 */
#include "tools/http/media_types.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

using tools::http::DetectContentType;
using tools::http::Extension;
using tools::http::TypeByExtension;

TEST(MediaTypes, CommonWebTypesAndUnknownExtensions) {
  EXPECT_EQ(TypeByExtension(".html"), "text/html; charset=utf-8");
  EXPECT_EQ(TypeByExtension(".css"), "text/css; charset=utf-8");
  EXPECT_EQ(TypeByExtension(".js"), "text/javascript; charset=utf-8");
  EXPECT_EQ(TypeByExtension(".png"), "image/png");
  // Case does not matter, and the next line shows that the leading dot may be left out.
  EXPECT_EQ(TypeByExtension(".PNG"), "image/png");
  EXPECT_EQ(TypeByExtension("svg"), "image/svg+xml");
  EXPECT_EQ(TypeByExtension(".json"), "application/json");
  // An unknown extension gives an empty string, not a default type.
  EXPECT_EQ(TypeByExtension(".nosuchext"), "");
  EXPECT_EQ(TypeByExtension(""), "");
}

TEST(MediaTypes, ExtensionOfTheLastElement) {
  EXPECT_EQ(Extension("/b/a.tar.gz"), ".gz");
  // The dot belongs to the directory "b.d", so the last element has no extension.
  EXPECT_EQ(Extension("/b.d/file"), "");
  EXPECT_EQ(Extension("name."), ".");
  EXPECT_EQ(Extension(""), "");
}

struct SniffCase {
  std::string data;
  std::string type;
};

class SniffTest : public testing::TestWithParam<SniffCase> {};

TEST_P(SniffTest, RecognisesTheContent) {
  EXPECT_EQ(DetectContentType(GetParam().data), GetParam().type);
}

// Rows with NUL bytes inside pass an explicit length, because a string built from a bare literal
// stops at the first NUL. Some literals are split because a hex escape takes in every hex digit
// after it: "\x01cd" would be read as one escape.
INSTANTIATE_TEST_SUITE_P(
    Table, SniffTest,
    testing::Values(
        SniffCase{"", "text/plain; charset=utf-8"},
        SniffCase{"  \n<!doctype html><html>", "text/html; charset=utf-8"},
        SniffCase{"<HtMl>", "text/html; charset=utf-8"},
        SniffCase{"<htmlx", "text/plain; charset=utf-8"},
        SniffCase{"<?xml version=\"1.0\"?>", "text/xml; charset=utf-8"},
        SniffCase{"%PDF-1.4", "application/pdf"},
        SniffCase{std::string("\x89PNG\r\n\x1A\n\0\0", 10), "image/png"},
        SniffCase{"\xFF\xD8\xFF\xE0", "image/jpeg"}, SniffCase{"GIF89a", "image/gif"},
        SniffCase{std::string("RIFF\x10\0\0\0WEBPVP8 ", 16), "image/webp"},
        SniffCase{std::string("PK\x03\x04\x14\0\0\0", 8), "application/zip"},
        SniffCase{std::string("PK\x05\x06", 4) + std::string(18, '\0'), "application/zip"},
        SniffCase{"\x1F\x8B\x08\x00", "application/x-gzip"}, SniffCase{"wOF2", "font/woff2"},
        SniffCase{std::string("\0\0\0\x18"
                              "ftypmp42\0\0\0\0mp42isom",
                              24),
                  "video/mp4"},
        SniffCase{"\xEF\xBB\xBFhello", "text/plain; charset=utf-8"},
        SniffCase{"just some text\r\n", "text/plain; charset=utf-8"},
        SniffCase{std::string("ab\x01"
                              "cd",
                              5),
                  "application/octet-stream"},
        // Only the first 512 bytes count.
        SniffCase{std::string(512, 'a') + std::string(1, '\0'), "text/plain; charset=utf-8"}));

}  // namespace
