/*
 * Carries a storage failure as a kind plus a detail text. The constructor is private, so the named
 * factories are the way to build one, and they keep WrongKey's detail empty. The error travels in
 * std::expected; a caller can branch on kind() or take message(), which joins both fields into one
 * line.
 */
#pragma once
#include <string>
#include <utility>

namespace zolv_storage {

// The storage library's error; `message()` is its display text.
class StorageError {
 public:
  enum class Kind { Database, WrongKey, DatabaseNotFound, Migration, NotFound, SecureDeletion, Io, Keystore };

  static StorageError database(std::string detail) { return {Kind::Database, std::move(detail)}; }
  static StorageError wrong_key() { return {Kind::WrongKey, {}}; }
  static StorageError database_not_found(std::string detail) { return {Kind::DatabaseNotFound, std::move(detail)}; }
  static StorageError migration(std::string detail) { return {Kind::Migration, std::move(detail)}; }
  static StorageError not_found(std::string detail) { return {Kind::NotFound, std::move(detail)}; }
  static StorageError secure_deletion(std::string detail) { return {Kind::SecureDeletion, std::move(detail)}; }
  static StorageError io(std::string detail) { return {Kind::Io, std::move(detail)}; }
  static StorageError keystore(std::string detail) { return {Kind::Keystore, std::move(detail)}; }

  Kind kind() const { return kind_; }
  // What the variant carries (empty for WrongKey).
  const std::string& detail() const { return detail_; }
  std::string message() const;

  // Compares kind and detail together, so two NotFound errors about different records are unequal;
  // compare kind() to test the category alone.
  friend bool operator==(const StorageError&, const StorageError&) = default;

 private:
  StorageError(Kind kind, std::string detail) : kind_(kind), detail_(std::move(detail)) {}
  Kind kind_;
  std::string detail_;
};

}  // namespace zolv_storage
