/*
 * Builds the text line of a record. Each of the three wrappers puts its field into the record and
 * then calls the formatter it holds, since a field set after the line is built would not appear in
 * it. TextFormatter merges the entry's fields with the added ones, sorts them by written key and
 * appends time, level, message and fields to the caller's buffer. The last formatted time and the
 * list of fields are kept per thread, so they need no lock.
 */
#include "tools/logging/formatters.hpp"

#include <algorithm>
#include <ctime>
#include <vector>

#include "tools/core/format.hpp"
#include "tools/tracing/trace_context.hpp"
#include "tools/types/authentication_info.hpp"

namespace tools::logging {
namespace {

constexpr std::string_view kClashPrefix = "fields.";

bool IsBareChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_' || c == '/' || c == '@' || c == '^' || c == '+';
}

// The local time of `seconds` as `layout` writes it.
std::string FormatTime(std::time_t seconds, TextFormatter::TimeLayout layout) {
  std::tm tm{};
  localtime_r(&seconds, &tm);
  const bool rfc3339 = layout == TextFormatter::TimeLayout::kRfc3339;
  std::string out;
  AppendZeroPadded(out, tm.tm_year + 1900, 4);
  out.push_back('-');
  AppendZeroPadded(out, tm.tm_mon + 1, 2);
  out.push_back('-');
  AppendZeroPadded(out, tm.tm_mday, 2);
  out.push_back(rfc3339 ? 'T' : ' ');
  AppendZeroPadded(out, tm.tm_hour, 2);
  out.push_back(':');
  AppendZeroPadded(out, tm.tm_min, 2);
  out.push_back(':');
  AppendZeroPadded(out, tm.tm_sec, 2);
  if (!rfc3339)
    return out;
  // Seconds east of UTC, negative to the west. For -12600 the sign is written first, then 12600 /
  // 3600 = 3 and 12600 / 60 % 60 = 30 give "-03:30".
  long offset = tm.tm_gmtoff;
  if (offset == 0) {
    out.push_back('Z');
    return out;
  }
  out.push_back(offset < 0 ? '-' : '+');
  offset = offset < 0 ? -offset : offset;
  AppendZeroPadded(out, offset / 3600, 2);
  out.push_back(':');
  AppendZeroPadded(out, offset / 60 % 60, 2);
  return out;
}

// Every line of a second carries the same time: each thread formats it once per second and
// layout (localtime_r takes the C library's time-zone lock, shared by all threads).
void AppendTime(std::string& out, Record::TimePoint time, TextFormatter::TimeLayout layout) {
  struct Formatted {
    std::time_t second = 0;
    TextFormatter::TimeLayout layout = TextFormatter::TimeLayout::kDateTime;
    std::string text;
  };
  thread_local Formatted last;
  const std::time_t second = std::chrono::system_clock::to_time_t(time);
  // Empty text marks a cache not yet filled, because second 0 is a valid time. The layout is
  // compared too, as formatters with different layouts may run in one thread.
  if (last.text.empty() || last.second != second || last.layout != layout)
    last = {second, layout, FormatTime(second, layout)};
  out.append(last.text);
}

// A field on its way into the line. Its written key is head + tail: the name itself, or
// "fields." + the name for a field moved aside because its name is one of the formatter's keys.
struct LineField {
  std::string_view head;
  std::string_view tail;
  std::string_view value;

  bool prefixed() const { return !tail.empty(); }
  char KeyByte(std::size_t i) const { return i < head.size() ? head[i] : tail[i - head.size()]; }
  std::size_t KeySize() const { return head.size() + tail.size(); }

  // Byte order of the written keys; for equal keys the moved field comes first (it replaces a
  // field that was already called "fields.<name>").
  bool operator<(const LineField& o) const {
    std::size_t n = std::min(KeySize(), o.KeySize());
    for (std::size_t i = 0; i < n; ++i) {
      // Plain char may be signed, which would sort UTF-8 bytes before ASCII.
      auto a = static_cast<unsigned char>(KeyByte(i));
      auto b = static_cast<unsigned char>(o.KeyByte(i));
      if (a != b)
        return a < b;
    }
    // One key is the start of the other: the shorter goes first, "ab" before "abc".
    if (KeySize() != o.KeySize())
      return KeySize() < o.KeySize();
    return prefixed() && !o.prefixed();
  }
  bool SameKey(const LineField& o) const {
    if (KeySize() != o.KeySize())
      return false;
    for (std::size_t i = 0; i < KeySize(); ++i) {
      if (KeyByte(i) != o.KeyByte(i))
        return false;
    }
    return true;
  }
};

LineField MakeLineField(const Field& f, bool own_key) {
  if (own_key)
    return LineField{kClashPrefix, f.key, f.value};
  return LineField{f.key, std::string_view(), f.value};
}

}  // namespace

void AppendTextValue(std::string& out, std::string_view value) {
  if (std::all_of(value.begin(), value.end(), IsBareChar))
    out.append(value);
  else
    AppendQuoted(out, value);
}

Status TextFormatter::Format(Record& record, std::string& out) const {
  auto is_own_key = [this](std::string_view k) {
    return k == keys_.time || k == keys_.message || k == keys_.level;
  };
  // Reused to keep its capacity between records. The views point into the record's fields, so what
  // is left here after a call must not be read: the list is cleared before it is filled again.
  thread_local std::vector<LineField> fields;
  fields.clear();
  const Fields& added = record.added_fields();
  for (const Field& f : record.entry_fields()) {
    // An added field wins over an entry field of the same name. Names are compared as given,
    // before any "fields." prefix, so "msg" and "fields.msg" both pass here and meet only after
    // the sort.
    bool replaced =
        std::any_of(added.begin(), added.end(), [&f](const Field& a) { return a.key == f.key; });
    if (!replaced)
      fields.push_back(MakeLineField(f, is_own_key(f.key)));
  }
  for (const Field& f : added)
    fields.push_back(MakeLineField(f, is_own_key(f.key)));
  std::sort(fields.begin(), fields.end());

  out.append(keys_.time);
  // Quoted without a check: both layouts contain ':', which is not a bare character.
  out += "=\"";
  AppendTime(out, record.time(), layout_);
  out.push_back('"');
  out.push_back(' ');
  out.append(keys_.level);
  out.push_back('=');
  out.append(LevelName(record.level()));
  if (!record.message().empty()) {
    out.push_back(' ');
    out.append(keys_.message);
    out.push_back('=');
    AppendTextValue(out, record.message());
  }
  for (std::size_t i = 0; i < fields.size(); ++i) {
    const LineField& f = fields[i];
    // Sorting made equal keys neighbours, so looking one back is enough. With the message key
    // "msg", fields "msg" and "fields.msg" are both written as "fields.msg"; the moved one sorts
    // first and is kept, the other is skipped.
    if (i != 0 && fields[i - 1].SameKey(f))
      continue;
    out.push_back(' ');
    out.append(f.head);
    out.append(f.tail);
    out.push_back('=');
    AppendTextValue(out, f.value);
  }
  out.push_back('\n');
  return Ok();
}

Status WithUserId::Format(Record& record, std::string& out) const {
  if (record.context() != nullptr) {
    if (const auto* info = record.context()->Value<tools::types::AuthenticationInfo>(
            tools::types::kAuthenticationInfoKey)) {
      // Replaces a "userId" the entry already has; without authentication info that one stays.
      record.SetField("userId", std::to_string(info->Id));
    }
  }
  Status st = inner_->Format(record, out);
  if (!st.ok())
    return Wrap(st.error(), "tools formatters WithUserId Format Format failed");
  return Ok();
}

Status WithTraceId::Format(Record& record, std::string& out) const {
  const tracing::SpanContext* span =
      record.context() != nullptr ? tracing::SpanFromContext(*record.context()) : nullptr;
  // Set even without a span, so a "traceId" given by the entry never reaches the line.
  record.SetField("traceId",
                  span != nullptr ? tracing::TraceIdHex(span->trace_id) : std::string(32, '0'));
  Status st = inner_->Format(record, out);
  if (!st.ok())
    return Wrap(st.error(), "tools formatters WithTraceId Format Format failed");
  return Ok();
}

Status WithDatetime::Format(Record& record, std::string& out) const {
  // Looks at entry fields as well, so a "Datetime" given by the caller is kept. Otherwise it is
  // the moment of formatting, which can be later than the record's own time.
  if (!record.HasField("Datetime")) {
    auto now = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::system_clock::now().time_since_epoch());
    record.SetField("Datetime", std::to_string(now.count()));
  }
  Status st = inner_->Format(record, out);
  if (!st.ok())
    return Wrap(st.error(), "tools formatters WithDatetime Format Format failed");
  return Ok();
}

}  // namespace tools::logging
