// The zip reader over libzip, reading straight from memory: the one backend of zip_reader.h,
// the same on every system.
#include <zip.h>

#include <memory>

#include "platform/zip_reader.h"

namespace kl {
namespace {

// Closes with zip_discard, which drops the handle without writing anything back; archives here are
// only opened read-only.
struct ArchiveCloser {
  void operator()(zip_t* archive) const { zip_discard(archive); }
};
using Archive = std::unique_ptr<zip_t, ArchiveCloser>;

struct FileCloser {
  void operator()(zip_file_t* file) const { zip_fclose(file); }
};

// Copies the message out before zip_error_fini releases the error, so the returned text outlives
// it.
std::string error_text(zip_error_t* error) {
  std::string text = zip_error_strerror(error);
  zip_error_fini(error);
  return text;
}

// The archive reads `bytes` in place, so the caller's buffer must stay alive as long as the
// returned Archive; both readers below keep the Archive local to one call.
Result<Archive> open_archive(std::string_view bytes) {
  zip_error_t error;
  zip_error_init(&error);
  // libzip reads the buffer in place and frees nothing (freep 0).
  zip_source_t* source = zip_source_buffer_create(bytes.data(), bytes.size(), 0, &error);
  if (source == nullptr) return fail(error_text(&error));
  zip_t* archive = zip_open_from_source(source, ZIP_RDONLY | ZIP_CHECKCONS, &error);
  if (archive == nullptr) {
    // When opening fails, the source still belongs to this code and is freed here; on success the
    // archive owns it.
    zip_source_free(source);
    return fail(error_text(&error));
  }
  zip_error_fini(&error);
  return Archive(archive);
}

class LibzipReader final : public ZipReader {
 public:
  Result<std::vector<std::string>> entry_names(std::string_view bytes) const override {
    auto archive = open_archive(bytes);
    if (!archive) return archive.failure();
    // A negative count is checked before reserve, since casting it to std::size_t would ask for an
    // enormous capacity.
    const zip_int64_t count = zip_get_num_entries(archive->get(), 0);
    if (count < 0) return fail(zip_strerror(archive->get()));
    std::vector<std::string> names;
    names.reserve(static_cast<std::size_t>(count));
    for (zip_int64_t i = 0; i < count; ++i) {
      // Names are collected in index order, so a name's position in the result is the index that
      // read_entry takes.
      const char* name = zip_get_name(archive->get(), static_cast<zip_uint64_t>(i), 0);
      if (name == nullptr) return fail(zip_strerror(archive->get()));
      names.emplace_back(name);
    }
    return names;
  }

  Result<std::string> read_entry(std::string_view bytes, std::size_t index) const override {
    auto archive = open_archive(bytes);
    if (!archive) return archive.failure();
    zip_stat_t stat;
    zip_stat_init(&stat);
    if (zip_stat_index(archive->get(), index, 0, &stat) != 0) {
      return fail(zip_strerror(archive->get()));
    }
    // An installer is far smaller; a larger size is a damaged or hostile archive.
    constexpr zip_uint64_t max_entry_size = zip_uint64_t{2} << 30;
    if ((stat.valid & ZIP_STAT_SIZE) == 0 || stat.size > max_entry_size) {
      return fail("the archive entry's size is unknown or larger than 2 GiB");
    }
    std::unique_ptr<zip_file_t, FileCloser> file(zip_fopen_index(archive->get(), index, 0));
    if (!file) return fail(zip_strerror(archive->get()));
    // The size check above keeps this cast from truncating, and the buffer is sized exactly to the
    // recorded size.
    std::string out(static_cast<std::size_t>(stat.size), '\0');
    std::size_t filled = 0;
    while (filled < out.size()) {
      // zip_fread may return fewer bytes than asked for; the loop keeps reading into the remaining
      // space until the recorded size is filled.
      const zip_int64_t got = zip_fread(file.get(), out.data() + filled, out.size() - filled);
      if (got < 0) return fail(zip_file_strerror(file.get()));
      if (got == 0) return fail("the archive entry ended early");
      filled += static_cast<std::size_t>(got);
    }
    // Reading on to the end makes libzip compare the entry's checksum.
    char extra = 0;
    const zip_int64_t rest = zip_fread(file.get(), &extra, 1);
    if (rest < 0) return fail(zip_file_strerror(file.get()));
    if (rest > 0) return fail("the archive entry is longer than its recorded size");
    return out;
  }
};

}  // namespace

std::unique_ptr<ZipReader> make_zip_reader() {
  return std::make_unique<LibzipReader>();
}

}  // namespace kl
