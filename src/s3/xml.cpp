/*
 * Turns S3's XML answers into values and builds the two XML request bodies. A parser loads the
 * body into its own document, has Root check the name of the top element, and then reads fields by
 * local name through Text. A missing element reads as an empty string, so each parser decides for
 * itself which absences are errors. An answer with another top element, such as <Error> where a
 * listing is expected, fails in Root.
 */
#include "src/s3/xml.hpp"

#include <pugixml.hpp>

#include <cstdlib>
#include <ctime>
#include <sstream>

#include "src/s3/uri.hpp"

namespace file_storage::s3::xml {
namespace {

// S3 answers in its 2006-03-01 namespace; stores differ in whether they say so, so elements
// are matched by local name.
bool Named(const pugi::xml_node& node, std::string_view name) {
  std::string_view full = node.name();
  // Drops a namespace prefix: "s3:Key" is compared as "Key", while a name without a colon is
  // compared whole.
  const auto colon = full.find(':');
  if (colon != std::string_view::npos)
    full.remove_prefix(colon + 1);
  return full == name;
}

pugi::xml_node Child(const pugi::xml_node& parent, std::string_view name) {
  for (pugi::xml_node child : parent.children()) {
    if (Named(child, name))
      return child;
  }
  // A null node, which pugixml lets callers query: its text is empty and it has no children. Text
  // and ParseListBuckets rely on this.
  return {};
}

std::string Text(const pugi::xml_node& parent, std::string_view name) {
  return Child(parent, name).text().as_string();
}

// The document belongs to the caller because the returned node is only a handle into it; doc has
// to live as long as any node taken from the result.
tools::Result<pugi::xml_node> Root(pugi::xml_document& doc, std::string_view body,
                                   std::string_view expected) {
  const pugi::xml_parse_result parsed = doc.load_buffer(body.data(), body.size());
  if (!parsed)
    return tools::Error("s3 answer is not XML: " + std::string(parsed.description()));
  pugi::xml_node root = doc.document_element();
  if (!Named(root, expected))
    return tools::Error("s3 answer is <" + std::string(root.name()) + ">, not <" +
                        std::string(expected) + ">");
  return root;
}

std::string Unquote(std::string text) {
  // The length check keeps a lone quote from counting as both the opening and the closing one.
  if (text.size() >= 2 && text.front() == '"' && text.back() == '"')
    return text.substr(1, text.size() - 2);
  return text;
}

// With encoding-type=url a listing sends keys form-encoded ("+" for a space), so that keys
// holding bytes XML cannot carry survive.
std::string FormDecode(std::string text) {
  // Plus signs are replaced before the escapes are decoded, so an escaped plus survives: "a+b%2Bc"
  // becomes "a b+c". In the other order it would turn into a space.
  for (char& c : text) {
    if (c == '+')
      c = ' ';
  }
  return UriDecode(text);
}

}  // namespace

std::optional<std::chrono::system_clock::time_point> ParseIsoTime(std::string_view text) {
  std::tm tm{};
  const std::string s(text);
  // Parsing ends after the seconds; what follows, such as ".000Z", is not looked at.
  const char* end = ::strptime(s.c_str(), "%Y-%m-%dT%H:%M:%S", &tm);
  if (end == nullptr)
    return std::nullopt;
  // timegm takes the fields as UTC; mktime would shift them by the machine's time zone.
  return std::chrono::system_clock::from_time_t(::timegm(&tm));
}

std::optional<S3ErrorDetail> ParseError(std::string_view body) {
  pugi::xml_document doc;
  auto root = Root(doc, body, "Error");
  if (!root.ok())
    return std::nullopt;
  S3ErrorDetail detail;
  detail.code = Text(*root, "Code");
  detail.message = Text(*root, "Message");
  detail.request_id = Text(*root, "RequestId");
  // An <Error> without a code counts as no error document, so a returned detail has a non-empty
  // code.
  if (detail.code.empty())
    return std::nullopt;
  return detail;
}

tools::Result<ListPage> ParseListObjectsV2(std::string_view body) {
  pugi::xml_document doc;
  auto root = Root(doc, body, "ListBucketResult");
  if (!root.ok())
    return root.error();
  ListPage page;
  page.truncated = Text(*root, "IsTruncated") == "true";
  page.next_token = Text(*root, "NextContinuationToken");
  const bool encoded = Text(*root, "EncodingType") == "url";
  // Applied to keys and common prefixes alike, and only if the answer itself declares the
  // encoding; otherwise a literal "+" in a key would be lost.
  auto key = [encoded](std::string text) { return encoded ? FormDecode(std::move(text)) : text; };
  for (pugi::xml_node node : root->children()) {
    if (Named(node, "Contents")) {
      ObjectInfo info;
      info.key = key(Text(node, "Key"));
      // A missing or non-numeric size gives 0 rather than an error.
      info.size = std::strtoll(Text(node, "Size").c_str(), nullptr, 10);
      info.etag = Unquote(Text(node, "ETag"));
      // A time that cannot be parsed leaves last_modified at the clock's epoch; the object is
      // still listed.
      if (auto t = ParseIsoTime(Text(node, "LastModified")))
        info.last_modified = *t;
      page.objects.push_back(std::move(info));
    } else if (Named(node, "CommonPrefixes")) {
      page.common_prefixes.push_back(key(Text(node, "Prefix")));
    }
  }
  // Without a token the next page cannot be asked for, and passing this page on would make a
  // partial listing look usable.
  if (page.truncated && page.next_token.empty())
    return tools::Error("s3 listing is truncated but has no continuation token");
  return page;
}

tools::Result<std::vector<BucketInfo>> ParseListBuckets(std::string_view body) {
  pugi::xml_document doc;
  auto root = Root(doc, body, "ListAllMyBucketsResult");
  if (!root.ok())
    return root.error();
  std::vector<BucketInfo> buckets;
  // If <Buckets> is absent, the loop runs over a null node and the result is an empty list, not an
  // error.
  for (pugi::xml_node node : Child(*root, "Buckets").children()) {
    if (!Named(node, "Bucket"))
      continue;
    BucketInfo info;
    info.name = Text(node, "Name");
    if (auto t = ParseIsoTime(Text(node, "CreationDate")))
      info.creation_date = *t;
    buckets.push_back(std::move(info));
  }
  return buckets;
}

tools::Result<std::string> ParseUploadId(std::string_view body) {
  pugi::xml_document doc;
  auto root = Root(doc, body, "InitiateMultipartUploadResult");
  if (!root.ok())
    return root.error();
  std::string id = Text(*root, "UploadId");
  if (id.empty())
    return tools::Error("s3 answer has no UploadId");
  return id;
}

tools::Result<std::vector<DeleteFailure>> ParseDeleteResult(std::string_view body) {
  pugi::xml_document doc;
  auto root = Root(doc, body, "DeleteResult");
  if (!root.ok())
    return root.error();
  std::vector<DeleteFailure> failures;
  for (pugi::xml_node node : root->children()) {
    // Other children are skipped, so an empty result means that the store reported no failed key.
    if (Named(node, "Error"))
      failures.push_back({Text(node, "Key"), Text(node, "Code"), Text(node, "Message")});
  }
  return failures;
}

std::string DeleteObjectsBody(std::span<const std::string> keys) {
  pugi::xml_document doc;
  pugi::xml_node root = doc.append_child("Delete");
  root.append_attribute("xmlns") = "http://s3.amazonaws.com/doc/2006-03-01/";
  root.append_child("Quiet").text() = "true";
  // pugixml escapes markup characters when saving: a key "a&b" is written as "a&amp;b".
  for (const std::string& key : keys)
    root.append_child("Object").append_child("Key").text() = key.c_str();
  std::ostringstream out;
  doc.save(out, "", pugi::format_raw);
  return out.str();
}

std::string CompleteMultipartBody(std::span<const std::pair<int, std::string>> parts) {
  pugi::xml_document doc;
  pugi::xml_node root = doc.append_child("CompleteMultipartUpload");
  root.append_attribute("xmlns") = "http://s3.amazonaws.com/doc/2006-03-01/";
  // Parts are written in the order given; nothing here sorts them or checks their numbers.
  for (const auto& [number, etag] : parts) {
    pugi::xml_node part = root.append_child("Part");
    part.append_child("PartNumber").text() = number;
    part.append_child("ETag").text() = etag.c_str();
  }
  std::ostringstream out;
  doc.save(out, "", pugi::format_raw);
  return out.str();
}

}  // namespace file_storage::s3::xml
