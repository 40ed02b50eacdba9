// The rows of one statement, read in place from libpq's result: a lookup of one row copies
// nothing but the values its caller keeps.
#pragma once

#include <cstdint>
#include <iterator>
#include <memory>
#include <string_view>

#include "tools/core/error.hpp"

struct pg_result;

namespace tools::db {

struct ResultDeleter {
  void operator()(pg_result* result) const;
};
using ResultHandle = std::unique_ptr<pg_result, ResultDeleter>;

// One value of a row, in the text form the server sent.
class Field {
 public:
  bool IsNull() const;
  // Empty for NULL.
  std::string_view Text() const;
  // Typed reads fail on NULL and on text that is not of the type.
  Result<std::int64_t> Int64() const;
  Result<bool> Bool() const;

 private:
  friend class Row;
  Field(const pg_result* result, int row, int column)
      : result_(result), row_(row), column_(column) {}
  const pg_result* result_;
  int row_;
  int column_;
};

class Row {
 public:
  // The number of columns.
  int size() const;
  // column is below size().
  Field operator[](int column) const { return Field(result_, row_, column); }
  // The value of the named column; an error when the result has no such column.
  Result<Field> Get(const char* column) const;

 private:
  friend class Rows;
  Row(const pg_result* result, int row) : result_(result), row_(row) {}
  const pg_result* result_;
  int row_;
};

// A Row and the Fields read from it are valid while their Rows lives.
class Rows {
 public:
  class Iterator {
   public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = Row;
    using difference_type = std::ptrdiff_t;
    Iterator() = default;
    Iterator(const pg_result* result, int row) : result_(result), row_(row) {}
    Row operator*() const { return Row(result_, row_); }
    Iterator& operator++() {
      ++row_;
      return *this;
    }
    Iterator operator++(int) { return Iterator(result_, row_++); }
    bool operator==(const Iterator& other) const { return row_ == other.row_; }

   private:
    const pg_result* result_ = nullptr;
    int row_ = 0;
  };

  explicit Rows(ResultHandle result) : result_(std::move(result)) {}

  int size() const;
  bool empty() const { return size() == 0; }
  Row operator[](int row) const { return Row(result_.get(), row); }
  Row front() const { return (*this)[0]; }
  Iterator begin() const { return Iterator(result_.get(), 0); }
  Iterator end() const { return Iterator(result_.get(), size()); }
  // Rows returned, or affected by an INSERT, UPDATE or DELETE without RETURNING.
  std::int64_t Count() const;
  // The command tag the server answered with ("SELECT 1", "COMMIT", ...).
  std::string_view CommandStatus() const;

 private:
  ResultHandle result_;
};

}  // namespace tools::db
