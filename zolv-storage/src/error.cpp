/*
 * Builds the display text by putting a fixed prefix for the kind before the detail.
 */
#include "zolv_storage/error.hpp"

namespace zolv_storage {

std::string StorageError::message() const {
  switch (kind_) {
    case Kind::Database: return "database error: " + detail_;
    case Kind::WrongKey: return "wrong key or corrupt database";
    case Kind::DatabaseNotFound: return "database not found: " + detail_;
    case Kind::Migration: return "migration failed: " + detail_;
    case Kind::NotFound: return "record not found: " + detail_;
    case Kind::SecureDeletion: return "secure deletion failed: " + detail_;
    case Kind::Io: return "IO error: " + detail_;
    case Kind::Keystore: return "keystore error: " + detail_;
  }
  // Reached only if kind_ holds no named enumerator. Without a default label, compilers can warn
  // when a new kind lacks a case.
  return detail_;
}

}  // namespace zolv_storage
