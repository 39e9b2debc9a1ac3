#include "outputs/book_zip.hpp"

#include <algorithm>

#include <fmt/format.h>
#include <minizip/zip.h>
#include <zlib.h>

// minizip writes a header a field at a time and then seeks back to fill in
// the sizes: the bytes are gathered into pieces here.

Book_zip::Book_zip(const std::string& path, std::size_t max_entries) : file_(path), max_entries_(max_entries) {}

Book_zip::~Book_zip() {
  if (zip_) zipClose(zip_, nullptr);  // only to free it: the temporary goes with file_
}

bool Book_zip::open() {
  if (why = file_.Open(); !why.empty()) return false;
  zlib_filefunc64_def io{};
  io.zopen64_file = [](voidpf opaque, const void*, int) -> voidpf { return opaque; };
  io.zread_file = [](voidpf, voidpf, void*, uLong) -> uLong { return 0; };  // minizip only writes
  io.zwrite_file = [](voidpf z, voidpf, const void* data, uLong size) -> uLong {
    return static_cast<Book_zip*>(z)->put(std::string_view(static_cast<const char*>(data), size)) ? size : 0;
  };
  io.ztell64_file = [](voidpf z, voidpf) -> ZPOS64_T { return static_cast<Book_zip*>(z)->at(); };
  io.zseek64_file = [](voidpf z, voidpf, ZPOS64_T offset, int origin) -> long {
    return static_cast<Book_zip*>(z)->seek(offset, origin) ? 0 : -1;
  };
  io.zclose_file = [](voidpf z, voidpf) -> int { return static_cast<Book_zip*>(z)->flush() ? 0 : -1; };
  io.zerror_file = [](voidpf z, voidpf) -> int { return static_cast<Book_zip*>(z)->why.empty() ? 0 : 1; };
  io.opaque = this;
  zip_ = zipOpen2_64("book", APPEND_STATUS_CREATE, nullptr, &io);
  if (!zip_ && why.empty()) why = "minizip 无法开始写入";
  return zip_ != nullptr;
}

bool Book_zip::begin(const std::string& name, bool store) {
  if (!why.empty()) return false;
  if (++entries > max_entries_) {
    too_large = true;
    return false;
  }
  zip_fileinfo info{};
  info.dosDate = ((0u << 9 | 1u << 5 | 1u) << 16) | 0u;
  info.external_fa = uLong(0100644) << 16;
  const int rc = zipOpenNewFileInZip4_64(zip_, name.c_str(), &info, nullptr, 0, nullptr, 0, nullptr,
                                         store ? 0 : Z_DEFLATED, store ? 0 : 9, 0, -MAX_WBITS, DEF_MEM_LEVEL,
                                         Z_DEFAULT_STRATEGY, nullptr, 0, 3 << 8 | 20, 0, 0);
  return ok(rc);
}

bool Book_zip::write(std::string_view data) {
  while (!data.empty()) {
    const unsigned n = unsigned(std::min<std::size_t>(data.size(), 1u << 30));
    if (!ok(zipWriteInFileInZip(zip_, data.data(), n))) return false;
    data.remove_prefix(n);
  }
  return true;
}

bool Book_zip::end() { return ok(zipCloseFileInZip(zip_)); }

bool Book_zip::add(const std::string& name, std::string_view data, bool store) {
  return begin(name, store) && write(data) && end();
}

bool Book_zip::commit() {
  const int rc = zipClose(zip_, nullptr);
  zip_ = nullptr;
  if (!ok(rc) || !flush()) return false;
  why = file_.Commit();
  return why.empty();
}

bool Book_zip::ok(int rc) {
  if (rc != ZIP_OK && why.empty() && !too_large) why = fmt::format("minizip 写入失败（{}）", rc);
  return rc == ZIP_OK && why.empty();
}

bool Book_zip::put(std::string_view data) {
  if (!why.empty()) return false;
  pending_ += data;
  at_ += data.size();
  end_ = std::max(end_, at_);
  // 4 GiB and more needs ZIP64 too.
  if (end_ >= 0xFFFFFFFFull && max_entries_ <= 65534) {
    too_large = true;
    why = "过大";
    return false;
  }
  return pending_.size() < (64u << 10) || flush();
}

bool Book_zip::flush() {
  if (!why.empty()) return false;
  if (pending_.empty()) return true;
  why = file_.Write(pending_);
  pending_.clear();
  return why.empty();
}

bool Book_zip::seek(std::uint64_t offset, int origin) {
  const std::uint64_t to = origin == ZLIB_FILEFUNC_SEEK_SET   ? offset
                           : origin == ZLIB_FILEFUNC_SEEK_CUR ? at_ + offset
                                                              : end_ + offset;
  if (!flush()) return false;
  if (why = file_.Seek(to); !why.empty()) return false;
  at_ = to;
  return true;
}
