/*
 * Reads and closes opened objects. File holds one of two handles and passes each call to the one
 * it has, so callers need not know the back end. FileStorageFile does the work on a local
 * descriptor and turns errno into errors.
 */
#include "src/repository/file_repo.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "tools/core/fd_io.hpp"

namespace file_storage::repository {

FileStorageFile::~FileStorageFile() {
  (void)Close();
}

tools::Result<std::size_t> FileStorageFile::ReadAt(std::span<char> buffer,
                                                   std::int64_t offset) const {
  // pread leaves the descriptor's own position alone, so reads at different offsets don't disturb
  // each other. The count may be short; for a non-empty buffer, 0 means the offset is at or past
  // the end.
  const ssize_t n =
      tools::RetryOnEintr([&] { return ::pread(fd_, buffer.data(), buffer.size(), offset); });
  if (n < 0)
    return tools::Error::FromErrno(errno, "read", "file");
  return static_cast<std::size_t>(n);
}

tools::Status FileStorageFile::Close() {
  if (fd_ < 0)
    return tools::Ok();
  const int fd = fd_;
  // Cleared before close, so a second call or the destructor can't close a number the process has
  // since reused.
  fd_ = -1;
  // Linux releases the descriptor even when close reports an error: never retry it.
  if (::close(fd) != 0)
    return tools::Error::FromErrno(errno, "close", "file");
  return tools::Ok();
}

FileStorageFile* File::file_storage_file() const {
  const auto* local = std::get_if<std::unique_ptr<FileStorageFile>>(&handle_);
  return local != nullptr ? local->get() : nullptr;
}

S3File* File::s3_file() const {
  const auto* remote = std::get_if<std::unique_ptr<S3File>>(&handle_);
  return remote != nullptr ? remote->get() : nullptr;
}

tools::Result<std::size_t> File::ReadAt(std::span<char> buffer, std::int64_t offset) const {
  if (FileStorageFile* local = file_storage_file())
    return local->ReadAt(buffer, offset);
  return s3_file()->ReadAt(buffer, offset);
}

tools::Result<std::size_t> File::ReadStreamed(std::span<char> buffer, std::int64_t offset,
                                              std::int64_t end) const {
  // A local read needs no range announced in advance, so end is not used here.
  if (FileStorageFile* local = file_storage_file())
    return local->ReadAt(buffer, offset);
  return s3_file()->ReadStreamed(buffer, offset, end);
}

tools::Status File::Close() {
  if (FileStorageFile* local = file_storage_file())
    return local->Close();
  return s3_file()->Close();
}

tools::Result<std::int64_t> ScratchFile::Size() const {
  struct stat st {};
  if (::fstat(fd_.get(), &st) != 0)
    return tools::Error::FromErrno(errno, "stat", "scratch file");
  return static_cast<std::int64_t>(st.st_size);
}

}  // namespace file_storage::repository
