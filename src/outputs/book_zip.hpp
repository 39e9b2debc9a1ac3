// The book's zip: minizip writing each entry straight into a file beside
// the book (a temporary until the book is committed over the old one),
// and the documents written into it in pieces as they are made.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/os.hpp"

/// The book's zip, written by minizip straight into a Whole_file beside the
/// book: each entry goes to the file as it is added, and what minizip keeps
/// is its central directory, under a hundred bytes an entry. `max_entries`
/// past which the book is too large (too_large set; 65,534 and below also
/// refuses 4 GiB and more, which would need ZIP64).
class Book_zip {
 public:
  Book_zip(const std::string& path, std::size_t max_entries);
  ~Book_zip();
  Book_zip(const Book_zip&) = delete;
  Book_zip& operator=(const Book_zip&) = delete;

  /// Opens the temporary and starts the zip; false with `why` on failure.
  bool open();
  /// Starts an entry: deflated, or stored (what is compressed already, and
  /// the mimetype, which readers find at a fixed place). Every entry has
  /// the same time, 1980-01-01 00:00, the first a zip can say (no clock, no
  /// time zone), and the same attributes, whatever the files' modes; no
  /// extra field.
  bool begin(const std::string& name, bool store);
  /// Writes into the entry begun.
  bool write(std::string_view data);
  /// Ends the entry begun.
  bool end();
  /// One entry whole.
  bool add(const std::string& name, std::string_view data, bool store = false);
  /// Writes the central directory and puts the book in place of the old one.
  bool commit();

  std::string why;         ///< the first failure, when one came
  bool too_large = false;  ///< more entries or bytes than a zip without ZIP64 holds
  std::size_t entries = 0;

  // minizip's file functions write through these.
  bool put(std::string_view data);
  bool flush();
  bool seek(std::uint64_t offset, int origin);
  std::uint64_t at() const { return at_; }

 private:
  bool ok(int rc);

  Whole_file file_;
  std::size_t max_entries_;
  void* zip_ = nullptr;  ///< minizip's zipFile
  std::string pending_;  ///< the bytes after the file's own position, not yet written
  std::uint64_t at_ = 0, end_ = 0;
};

/// Writes a document into the zip in pieces as it is made: one of tens of
/// thousands of lines is never held whole.
struct Piecewise {
  Book_zip& zip;
  std::string text;
  bool good = true;
  Piecewise& operator+=(std::string_view s) {
    text += s;
    if (text.size() >= (64u << 10)) flush();
    return *this;
  }
  void flush() {
    good = good && zip.write(text);
    text.clear();
  }
};

