/*
 * Each sender only picks where a record's contents come from, memory or an open descriptor;
 * file_send_record does the sending, and any result but Sent becomes false.
 */
#include "record_senders.hpp"

#include <optional>
#include <string>

#include "log.hpp"

namespace tarnwell {

bool file_send_single_calls(const File &file, int fd, bool use_metadata, int compression_level, bool send_path) {
  std::string cause;
  std::optional<RecordPayload> payload = RecordPayload::memory(file, compression_level, &cause);
  if (!payload) {
    log_message(LOG_LEVEL_ERROR, "Failed to compress file data: %s: %s", file.path.c_str(), cause.c_str());
    return false;
  }
  return file_send_record(fd, file, use_metadata, send_path, *payload) == RecordResult::Sent;
}

bool file_send_sendfile(const File &file, int fd, bool use_metadata, int compression_level, bool send_path) {
  if (compression_level > 0) return file_send_single_calls(file, fd, use_metadata, compression_level, send_path);
  UniqueFd in = file_open_regular(file.path);
  if (in.get() < 0) {
    file_perror_open("Could not open file for sendfile", file.path);
    return false;
  }
  // The length comes from file.data, not from the opened file, so file.data must be set even
  // though the contents are read from disk; in keeps the descriptor open until the call returns.
  return file_send_record(fd, file, use_metadata, send_path, RecordPayload::disk(in.get(), file.data->size)) ==
         RecordResult::Sent;
}

}  // namespace tarnwell
