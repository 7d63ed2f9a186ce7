#pragma once
// What the local and the cloud client share: one request whose reply head and body are told apart, so that a
// failure before the head (nothing answered) and a failure while reading the body are reported differently.
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "platform/http.hpp"
#include "engines/whisper.hpp"

namespace whisper::detail {

struct Exchange {
  long status = 0;
  std::vector<platform::http::Header> headers;
  std::string body;
  // Set when the head arrived but the body could not be read whole.
  std::optional<platform::http::Error> body_error;
  // Set when `on_head` chose to drop the body.
  bool dropped = false;

  std::optional<std::string> header(std::string_view name) const;
};

// Decides, once the head is in, whether the body is wanted (false drops the reply unread).
using HeadFilter = std::function<bool(long status, const std::vector<platform::http::Header>& headers)>;

// Sends `request` (through `client` when given) and reads the body up to MAX_REPLY_BYTES. Fails only when no
// head arrived; later failures land in `body_error`.
std::expected<Exchange, platform::http::Error> exchange(platform::http::Client* client,
                                                        platform::http::Request request,
                                                        HeadFilter on_head = {});

// The audio of one upload, shared by every attempt.
using SharedAudio = std::shared_ptr<const std::vector<std::uint8_t>>;

platform::http::MultipartField file_field(const SharedAudio& audio, const std::string& file_name,
                                          const std::string& mime);
platform::http::MultipartField text_field(std::string name, std::string value);

inline bool is_success(long status) { return status >= 200 && status <= 299; }

// The cloud request in its two forms (groq_client.cpp).
std::expected<std::string, std::string> groq_plain(const std::string& key, SharedAudio audio,
                                                   const std::string& file_name, const std::string& mime,
                                                   const std::string& language,
                                                   const std::optional<std::string>& prompt, std::stop_token stop);
std::expected<VerboseTranscription, std::string> groq_verbose(const std::string& key, SharedAudio audio,
                                                              const std::string& file_name, const std::string& mime,
                                                              const std::string& language,
                                                              const std::optional<std::string>& prompt,
                                                              std::stop_token stop);

}  // namespace whisper::detail
