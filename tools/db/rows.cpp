/*
 * Reads values straight from libpq's result, which is freed when the owning Rows goes. Text
 * returns a view into that result, and the typed reads parse this view, returning an Error for
 * NULL or malformed text instead of a default value.
 */
#include "tools/db/rows.hpp"

#include <libpq-fe.h>

#include <charconv>
#include <string>

namespace tools::db {

void ResultDeleter::operator()(pg_result* result) const {
  PQclear(result);
}

bool Field::IsNull() const {
  return PQgetisnull(result_, row_, column_) != 0;
}

std::string_view Field::Text() const {
  // libpq gives an empty string for NULL, so only IsNull tells the two apart.
  return std::string_view(PQgetvalue(result_, row_, column_),
                          static_cast<std::size_t>(PQgetlength(result_, row_, column_)));
}

Result<std::int64_t> Field::Int64() const {
  if (IsNull()) {
    return Error("tools db NULL where an integer was expected");
  }
  const std::string_view text = Text();
  std::int64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The whole text must be consumed: "12a" parses as 12 but stops early and is rejected, as is a
  // number beyond 64 bits.
  if (ec != std::errc() || end != text.data() + text.size()) {
    return Error("tools db \"" + std::string(text) + "\" is not an integer");
  }
  return value;
}

Result<bool> Field::Bool() const {
  if (IsNull()) {
    return Error("tools db NULL where a boolean was expected");
  }
  // The server writes booleans as "t" and "f".
  const std::string_view text = Text();
  if (text == "t" || text == "true") {
    return true;
  }
  if (text == "f" || text == "false") {
    return false;
  }
  return Error("tools db \"" + std::string(text) + "\" is not a boolean");
}

int Row::size() const {
  return PQnfields(result_);
}

Result<Field> Row::Get(const char* column) const {
  // PQfnumber folds an unquoted name to lower case, so "Id" finds the column id.
  const int index = PQfnumber(result_, column);
  if (index < 0) {
    return Error(std::string("tools db the result has no column \"") + column + "\"");
  }
  return Field(result_, row_, index);
}

int Rows::size() const {
  return PQntuples(result_.get());
}

std::int64_t Rows::Count() const {
  if (PQnfields(result_.get()) > 0) {
    return size();
  }
  // Stays 0 for commands such as BEGIN, where libpq reports no count and the parse changes
  // nothing.
  std::int64_t affected = 0;
  const std::string_view text = PQcmdTuples(result_.get());
  std::from_chars(text.data(), text.data() + text.size(), affected);
  return affected;
}

std::string_view Rows::CommandStatus() const {
  return PQcmdStatus(result_.get());
}

}  // namespace tools::db
