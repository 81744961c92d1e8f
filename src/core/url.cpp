// The URL parser's state machine and the serialisations. It walks UTF-8 bytes rather than code
// points: every decision the machine makes is about an ASCII character, and every byte of a
// non-ASCII code point is percent-encoded or handed to the host parser whole.
#include "core/url.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <utility>

#include "core/text.h"
#include "core/url_internal.h"

namespace kl {
namespace {

using url_detail::EncodeSet;
using url_detail::is_ascii_alpha;
using url_detail::is_ascii_digit;
using url_detail::percent_encode_append;

// Inputs longer than this many bytes are refused in parse_url before preprocessing, so every byte
// index fits the signed pointer_ the Parser steps through.
constexpr std::size_t kMaxInput = std::size_t{1} << 32;

// These six schemes turn on the special rules: a backslash acts as a slash, an empty host fails,
// the query uses the wider encode set, and the path always starts with a slash.
bool is_special_scheme(std::string_view scheme) {
  return scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss" ||
         scheme == "ftp" || scheme == "file";
}

// Accepts both "C:" and "C|". Only is_normalized_windows_drive_letter insists on the colon, which
// is the form the path state writes back.
bool is_windows_drive_letter(std::string_view s) {
  return s.size() == 2 && is_ascii_alpha(s[0]) && (s[1] == ':' || s[1] == '|');
}

bool is_normalized_windows_drive_letter(std::string_view s) {
  return s.size() == 2 && is_ascii_alpha(s[0]) && s[1] == ':';
}

// A drive letter counts only when it is the whole text or is followed by a separator, query or
// fragment: "c:/x" and "c:" qualify, while "c:x" and "cd" do not.
bool starts_with_windows_drive_letter(std::string_view s) {
  if (s.size() < 2 || !is_windows_drive_letter(s.substr(0, 2))) return false;
  if (s.size() == 2) return true;
  const char c = s[2];
  return c == '/' || c == '\\' || c == '?' || c == '#';
}

// Takes an int because the parser's characters arrive as unsigned byte values. Only A to Z change,
// so the bytes of non-ASCII sequences pass through as they are.
char ascii_lower_char(int c) {
  return static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
}

bool is_single_dot_segment(std::string_view s) {
  return s == "." || iequals_ascii(s, "%2e");
}

// Dots may be percent-encoded in either case, so "%2E" and ".%2e" count. The path state compares
// its already-encoded buffer, and '%' is not in the path set, so these texts reach the check
// unchanged.
bool is_double_dot_segment(std::string_view s) {
  return s == ".." || iequals_ascii(s, ".%2e") || iequals_ascii(s, "%2e.") ||
         iequals_ascii(s, "%2e%2e");
}

// Leading and trailing C0 controls and spaces go; tabs and line feeds go from everywhere.
std::string preprocess(std::string_view input) {
  std::size_t begin = 0;
  std::size_t end = input.size();
  while (begin < end && static_cast<unsigned char>(input[begin]) <= 0x20) ++begin;
  while (end > begin && static_cast<unsigned char>(input[end - 1]) <= 0x20) --end;
  std::string out;
  out.reserve(end - begin);
  for (std::size_t i = begin; i < end; ++i) {
    const char c = input[i];
    if (c != '\t' && c != '\n' && c != '\r') out += c;
  }
  // After this the Parser sees valid UTF-8, so every byte at or above 0x80 belongs to a whole
  // sequence and is encoded or passed on with its neighbours.
  if (!is_valid_utf8(out)) out = url_detail::utf8_decode_lossy(out);
  return out;
}

// Each step() call handles one byte, or the end, in the current state and may switch states.
enum class State {
  scheme_start,
  scheme,
  no_scheme,
  special_relative_or_authority,
  path_or_authority,
  relative,
  relative_slash,
  special_authority_slashes,
  special_authority_ignore_slashes,
  authority,
  host,
  port,
  file,
  file_slash,
  file_host,
  path_start,
  path,
  opaque_path,
  query,
  fragment,
};

// A one-shot parser: construct it with the preprocessed input and an optional base, then call
// run() once. url_ is built in place and moved out at the end. base_ is borrowed and must outlive
// run().
class Parser {
 public:
  Parser(std::string input, const Url* base) : input_(std::move(input)), base_(base) {}

  Result<Url> run();

 private:
  // at() returns this past the end and before the start. step() sees it at pointer_ == size(), and
  // sees it again each time a state rewinds there.
  static constexpr int kEof = -1;

  // Negative indices occur because the scheme state sets pointer_ to -1, so that run()'s increment
  // restarts at byte 0.
  int at(std::ptrdiff_t i) const {
    if (i < 0 || i >= size()) return kEof;
    return static_cast<unsigned char>(input_[static_cast<std::size_t>(i)]);
  }
  std::ptrdiff_t size() const { return static_cast<std::ptrdiff_t>(input_.size()); }
  // The input after the current character.
  std::string_view remaining() const {
    const std::ptrdiff_t from = pointer_ + 1;
    if (from >= size()) return {};
    return std::string_view(input_).substr(static_cast<std::size_t>(from));
  }
  // The input from the current character on.
  std::string_view from_pointer() const {
    if (pointer_ >= size()) return {};
    return std::string_view(input_).substr(static_cast<std::size_t>(pointer_));
  }
  // Reads url_.scheme, which stays empty until the scheme, relative, file or no_scheme state sets
  // it, so it is false while a scheme is still being read.
  bool special() const { return is_special_scheme(url_.scheme); }

  // For file URLs a path holding only a normalized drive letter is kept, so ".." cannot climb
  // above "C:". On an empty path this does nothing.
  void shorten_path() {
    auto& path = url_.path;
    if (url_.scheme == "file" && path.size() == 1 && is_normalized_windows_drive_letter(path[0]))
      return;
    if (!path.empty()) path.pop_back();
  }

  void set_host(url_detail::Host host) {
    url_.host_kind = host.kind;
    url_.host = std::move(host.text);
  }
  // Needs a non-null base_. It is reached only from the relative and relative_slash states, which
  // run only after a base was found.
  void copy_base_authority() {
    url_.username = base_->username;
    url_.password = base_->password;
    url_.host_kind = base_->host_kind;
    url_.host = base_->host;
    url_.port = base_->port;
  }

  Result<void> step(int c);

  std::string input_;
  const Url* base_;
  Url url_;
  State state_ = State::scheme_start;
  // Collects the bytes of the component being read (scheme, userinfo, host, port, path segment or
  // query). Each state clears it when it hands the text on.
  std::string buffer_;
  // Set by the first '@' of the authority. A later '@' turns the earlier one into "%40" inside the
  // userinfo, and an empty host after any '@' fails.
  bool at_sign_seen_ = false;
  // True between '[' and ']' in the host, so the colons of an IPv6 literal are not taken as the
  // port separator.
  bool inside_brackets_ = false;
  // Persists across every '@' chunk, so only the very first ':' splits username from password and
  // later colons are encoded into the password.
  bool password_token_seen_ = false;
  // Signed byte index into input_. States step it back by one so the same byte is read again in
  // their new state.
  std::ptrdiff_t pointer_ = 0;
};

// Feeds every byte and then one kEof to step(). A state that rewinds at the end drops pointer_
// below size(), so the next state sees the end too. The loop stops only when a step leaves
// pointer_ at or past the end. The first failure ends the parse.
Result<Url> Parser::run() {
  for (;;) {
    const int c = at(pointer_);
    auto result = step(c);
    if (!result) return result.failure();
    if (pointer_ >= size()) break;
    ++pointer_;
  }
  return std::move(url_);
}

Result<void> Parser::step(int c) {
  // Compares against the unsigned byte value, matching at(), so it never matches kEof.
  const auto is = [&](char ch) { return c == static_cast<unsigned char>(ch); };
  // A backslash ends a component only for special schemes; for other schemes it is data.
  const auto ends_component = [&] {
    return c == kEof || is('/') || is('?') || is('#') || (special() && is('\\'));
  };

  switch (state_) {
    case State::scheme_start:
      // A non-letter first byte, or empty input, means there is no scheme. The rewind lets
      // no_scheme see the same byte.
      if (c != kEof && is_ascii_alpha(static_cast<char>(c))) {
        buffer_ += ascii_lower_char(c);
        state_ = State::scheme;
      } else {
        state_ = State::no_scheme;
        --pointer_;
      }
      return {};

    case State::scheme:
      if (c != kEof && (is_ascii_alpha(static_cast<char>(c)) ||
                        is_ascii_digit(static_cast<char>(c)) || is('+') || is('-') || is('.'))) {
        buffer_ += ascii_lower_char(c);
      } else if (is(':')) {
        // The next state depends on the scheme. "file" always goes to the file state. A special
        // scheme equal to the base's may still be relative ("http:x" against an http base). Other
        // special schemes expect "//". A non-special scheme followed by '/' may have an authority.
        url_.scheme = std::move(buffer_);
        buffer_.clear();
        if (url_.scheme == "file") {
          state_ = State::file;
        } else if (special() && base_ != nullptr && base_->scheme == url_.scheme) {
          state_ = State::special_relative_or_authority;
        } else if (special()) {
          state_ = State::special_authority_slashes;
        } else if (remaining().starts_with('/')) {
          state_ = State::path_or_authority;
          ++pointer_;
        } else {
          // Anything else, as in "mailto:x", is an opaque path kept whole in a single segment.
          url_.opaque_path = true;
          url_.path.assign(1, std::string());
          state_ = State::opaque_path;
        }
      } else {
        // When the leading run is not a scheme ("ab/c" stops at '/'), the buffer is dropped.
        // pointer_ becomes -1 so run()'s increment restarts the input at byte 0 in no_scheme.
        buffer_.clear();
        state_ = State::no_scheme;
        pointer_ = -1;
      }
      return {};

    case State::no_scheme:
      if (base_ == nullptr) return fail("relative URL without a base");
      // Against an opaque base such as "mailto:a", only fragment-only input like "#x" works. The
      // result keeps the base's path and query and starts an empty fragment.
      if (base_->opaque_path && !is('#')) return fail("relative URL against an opaque base");
      if (base_->opaque_path) {
        url_.scheme = base_->scheme;
        url_.opaque_path = true;
        url_.path = base_->path;
        url_.query = base_->query;
        url_.fragment = std::string();
        state_ = State::fragment;
      } else if (base_->scheme != "file") {
        state_ = State::relative;
        --pointer_;
      } else {
        state_ = State::file;
        --pointer_;
      }
      return {};

    case State::special_relative_or_authority:
      if (is('/') && remaining().starts_with('/')) {
        state_ = State::special_authority_ignore_slashes;
        ++pointer_;
      } else {
        state_ = State::relative;
        --pointer_;
      }
      return {};

    case State::path_or_authority:
      if (is('/')) {
        state_ = State::authority;
      } else {
        state_ = State::path;
        --pointer_;
      }
      return {};

    case State::relative:
      // The scheme is set before the special() test below, so a backslash counts as a slash for
      // special bases.
      url_.scheme = base_->scheme;
      if (is('/') || (special() && is('\\'))) {
        state_ = State::relative_slash;
      } else {
        copy_base_authority();
        url_.path = base_->path;
        url_.query = base_->query;
        if (is('?')) {
          url_.query = std::string();
          state_ = State::query;
        } else if (is('#')) {
          url_.fragment = std::string();
          state_ = State::fragment;
        } else if (c != kEof) {
          url_.query.reset();
          shorten_path();
          state_ = State::path;
          --pointer_;
        }
      }
      return {};

    case State::relative_slash:
      // "//" (or backslashes for special schemes) starts a new authority. Anything else keeps the
      // base's authority and reads an absolute path, since url_.path was never copied from the
      // base.
      if (special() && (is('/') || is('\\'))) {
        state_ = State::special_authority_ignore_slashes;
      } else if (is('/')) {
        state_ = State::authority;
      } else {
        copy_base_authority();
        state_ = State::path;
        --pointer_;
      }
      return {};

    case State::special_authority_slashes:
      if (is('/') && remaining().starts_with('/')) {
        state_ = State::special_authority_ignore_slashes;
        ++pointer_;
      } else {
        state_ = State::special_authority_ignore_slashes;
        --pointer_;
      }
      return {};

    case State::special_authority_ignore_slashes:
      if (!is('/') && !is('\\')) {
        state_ = State::authority;
        --pointer_;
      }
      return {};

    case State::authority:
      if (is('@')) {
        if (at_sign_seen_) buffer_.insert(0, "%40");
        at_sign_seen_ = true;
        // The buffer holds whole UTF-8 sequences; only the first ':' separates the password.
        for (std::size_t i = 0; i < buffer_.size(); ++i) {
          const char ch = buffer_[i];
          if (ch == ':' && !password_token_seen_) {
            password_token_seen_ = true;
            continue;
          }
          // Bytes before the first ':' go to the username and the rest to the password. Each byte
          // is encoded alone with the userinfo set; bytes at or above 0x80 are always encoded, so
          // sequences are never split wrongly.
          percent_encode_append(password_token_seen_ ? url_.password : url_.username,
                                std::string_view(&buffer_[i], 1), EncodeSet::userinfo);
        }
        buffer_.clear();
      } else if (ends_component()) {
        if (at_sign_seen_ && buffer_.empty()) return fail("empty host");
        // Rewinds to one before the buffered text, so the host state reads it again from its first
        // byte after run()'s increment. For "h:80" ended by '/', pointer_ moves back five bytes.
        pointer_ -= static_cast<std::ptrdiff_t>(buffer_.size()) + 1;
        buffer_.clear();
        state_ = State::host;
      } else {
        buffer_ += static_cast<char>(c);
      }
      return {};

    case State::host:
      if (is(':') && !inside_brackets_) {
        if (buffer_.empty()) return fail("empty host");
        auto host = url_detail::parse_host(buffer_, !special());
        if (!host) return host.failure();
        set_host(std::move(host.value()));
        buffer_.clear();
        state_ = State::port;
      } else if (ends_component()) {
        --pointer_;
        if (special() && buffer_.empty()) return fail("empty host");
        auto host = url_detail::parse_host(buffer_, !special());
        if (!host) return host.failure();
        set_host(std::move(host.value()));
        buffer_.clear();
        state_ = State::path_start;
      } else {
        if (is('[')) inside_brackets_ = true;
        if (is(']')) inside_brackets_ = false;
        buffer_ += static_cast<char>(c);
      }
      return {};

    case State::port:
      if (c != kEof && is_ascii_digit(static_cast<char>(c))) {
        buffer_ += static_cast<char>(c);
      } else if (ends_component()) {
        if (!buffer_.empty()) {
          std::uint32_t port = 0;
          for (const char digit : buffer_) {
            port = port * 10 + static_cast<std::uint32_t>(digit - '0');
            if (port > 65535) return fail("invalid port number");
          }
          const auto known = default_port(url_.scheme);
          if (known && *known == port) {
            url_.port.reset();
          } else {
            url_.port = static_cast<std::uint16_t>(port);
          }
          buffer_.clear();
        }
        state_ = State::path_start;
        --pointer_;
      } else {
        return fail("invalid port number");
      }
      return {};

    case State::file:
      // The file state always resets the host to empty. The base's host replaces it only when the
      // base is a file URL.
      url_.scheme = "file";
      url_.host_kind = HostKind::empty;
      url_.host.clear();
      if (is('/') || is('\\')) {
        state_ = State::file_slash;
      } else if (base_ != nullptr && base_->scheme == "file") {
        url_.host_kind = base_->host_kind;
        url_.host = base_->host;
        url_.path = base_->path;
        url_.query = base_->query;
        if (is('?')) {
          url_.query = std::string();
          state_ = State::query;
        } else if (is('#')) {
          url_.fragment = std::string();
          state_ = State::fragment;
        } else if (c != kEof) {
          url_.query.reset();
          // A relative file path drops the base's last segment, unless it starts with its own
          // drive letter ("C:/x"). In that case the base's whole path is dropped.
          if (!starts_with_windows_drive_letter(from_pointer())) {
            shorten_path();
          } else {
            url_.path.clear();
          }
          state_ = State::path;
          --pointer_;
        }
      } else {
        // With no file base and no slash, "file:x" reads "x" as the path from the start.
        state_ = State::path;
        --pointer_;
      }
      return {};

    case State::file_slash:
      if (is('/') || is('\\')) {
        state_ = State::file_host;
      } else {
        if (base_ != nullptr && base_->scheme == "file") {
          url_.host_kind = base_->host_kind;
          url_.host = base_->host;
          if (!starts_with_windows_drive_letter(from_pointer()) && !base_->path.empty() &&
              is_normalized_windows_drive_letter(base_->path[0])) {
            url_.path.push_back(base_->path[0]);
          }
        }
        state_ = State::path;
        --pointer_;
      }
      return {};

    case State::file_host:
      if (c == kEof || is('/') || is('\\') || is('?') || is('#')) {
        --pointer_;
        if (is_windows_drive_letter(buffer_)) {
          // The buffer stays: it is the path's first segment.
          state_ = State::path;
        } else if (buffer_.empty()) {
          url_.host_kind = HostKind::empty;
          url_.host.clear();
          state_ = State::path_start;
        } else {
          auto host = url_detail::parse_host(buffer_, false);
          if (!host) return host.failure();
          // "localhost", already lower-cased by the domain parser, means no host, the same as an
          // empty one.
          if (host->kind == HostKind::domain && host->text == "localhost") {
            host.value() = url_detail::Host{HostKind::empty, {}};
          }
          set_host(std::move(host.value()));
          buffer_.clear();
          state_ = State::path_start;
        }
      } else {
        buffer_ += static_cast<char>(c);
      }
      return {};

    case State::path_start:
      // Special schemes always get a path: a leading slash or backslash is consumed, and any other
      // byte is read again as the path's first byte. Non-special URLs may go straight to the query
      // or fragment, and at the end their path stays empty.
      if (special()) {
        state_ = State::path;
        if (!is('/') && !is('\\')) --pointer_;
      } else if (is('?')) {
        url_.query = std::string();
        state_ = State::query;
      } else if (is('#')) {
        url_.fragment = std::string();
        state_ = State::fragment;
      } else if (c != kEof) {
        state_ = State::path;
        if (!is('/')) --pointer_;
      }
      return {};

    case State::path:
      // At a segment end the buffer is judged as a dot segment. "/a/b/.." gives [a] plus an empty
      // segment, because no slash follows, and serialises as "/a/". "/a/./b" drops the "." because
      // a slash follows it.
      if (c == kEof || is('/') || (special() && is('\\')) || is('?') || is('#')) {
        const bool slash = is('/') || (special() && is('\\'));
        if (is_double_dot_segment(buffer_)) {
          shorten_path();
          if (!slash) url_.path.emplace_back();
        } else if (is_single_dot_segment(buffer_) && !slash) {
          url_.path.emplace_back();
        } else if (!is_single_dot_segment(buffer_)) {
          // The first segment of a file URL, such as "C|", is normalized to "C:".
          if (url_.scheme == "file" && url_.path.empty() && is_windows_drive_letter(buffer_)) {
            buffer_[1] = ':';
          }
          url_.path.push_back(buffer_);
        }
        buffer_.clear();
        if (is('?')) {
          url_.query = std::string();
          state_ = State::query;
        } else if (is('#')) {
          url_.fragment = std::string();
          state_ = State::fragment;
        }
      } else {
        const char ch = static_cast<char>(c);
        // Each byte is encoded as it arrives, so the buffer holds the encoded form that the
        // dot-segment checks compare.
        percent_encode_append(buffer_, std::string_view(&ch, 1), EncodeSet::path);
      }
      return {};

    case State::opaque_path:
      if (is('?')) {
        url_.query = std::string();
        state_ = State::query;
      } else if (is('#')) {
        url_.fragment = std::string();
        state_ = State::fragment;
      } else if (is(' ')) {
        // A space right before the query or fragment is encoded so that it cannot become
        // trailing white space when those are removed.
        const auto rest = remaining();
        const bool before_query_or_fragment = rest.starts_with('?') || rest.starts_with('#');
        url_.path[0] += before_query_or_fragment ? "%20" : " ";
      } else if (c != kEof) {
        const char ch = static_cast<char>(c);
        // An opaque path encodes only C0 controls and bytes above 0x7E.
        percent_encode_append(url_.path[0], std::string_view(&ch, 1), EncodeSet::c0_control);
      }
      return {};

    case State::query:
      // The query is collected raw and encoded in one pass when it ends; special schemes also
      // encode the apostrophe. A '#' then starts an empty fragment.
      if (is('#') || c == kEof) {
        percent_encode_append(*url_.query, buffer_,
                              special() ? EncodeSet::special_query : EncodeSet::query);
        buffer_.clear();
        if (is('#')) {
          url_.fragment = std::string();
          state_ = State::fragment;
        }
      } else {
        buffer_ += static_cast<char>(c);
      }
      return {};

    case State::fragment:
      if (c != kEof) {
        const char ch = static_cast<char>(c);
        // Fragment bytes are encoded one by one as they arrive.
        percent_encode_append(*url_.fragment, std::string_view(&ch, 1), EncodeSet::fragment);
      }
      return {};
  }
  return {};
}

}  // namespace

std::optional<std::uint16_t> default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  if (scheme == "ftp") return 21;
  return std::nullopt;
}

bool Url::is_special() const {
  return is_special_scheme(scheme);
}

std::optional<std::uint16_t> Url::port_or_default() const {
  if (port) return port;
  return default_port(scheme);
}

std::string Url::protocol() const {
  return scheme + ":";
}

std::string Url::hostname() const {
  return host;
}

// Strips the brackets only from an IPv6 host: "[::1]" gives "::1".
std::string Url::connect_host() const {
  if (host_kind == HostKind::ipv6 && host.size() >= 2 && host.front() == '[' && host.back() == ']')
    return host.substr(1, host.size() - 2);
  return host;
}

std::string Url::port_text() const {
  return port ? std::to_string(*port) : std::string();
}

std::string Url::host_and_port() const {
  // A hostless URL gives "". A missing port adds nothing, including a port dropped because it
  // equalled the default.
  if (!has_host()) return {};
  return port ? host + ":" + std::to_string(*port) : host;
}

// An opaque path is its single segment. Otherwise every segment follows a '/': [] gives "" and
// ["a", ""] gives "/a/".
std::string Url::pathname() const {
  if (opaque_path) return path.empty() ? std::string() : path[0];
  std::string out;
  for (const auto& segment : path) {
    out += '/';
    out += segment;
  }
  return out;
}

std::string Url::search() const {
  // An empty query gives "" here, but href still writes the lone "?", because it tests only
  // whether the optional is present.
  if (!query || query->empty()) return {};
  return "?" + *query;
}

std::string Url::hash() const {
  if (!fragment || fragment->empty()) return {};
  return "#" + *fragment;
}

std::string Url::href() const {
  std::string out = scheme + ":";
  if (has_host()) {
    out += "//";
    // Credentials appear only with a host, and the ':' only when a password is present.
    if (!username.empty() || !password.empty()) {
      out += username;
      if (!password.empty()) out += ":" + password;
      out += '@';
    }
    out += host_and_port();
  } else if (!opaque_path && path.size() > 1 && path[0].empty()) {
    // Keeps "/.//x" from reading back as a host.
    out += "/.";
  }
  out += pathname();
  // A present but empty query or fragment still writes its '?' or '#'.
  if (query) out += "?" + *query;
  if (fragment) out += "#" + *fragment;
  return out;
}

std::string Url::origin() const {
  if (scheme == "blob") {
    auto inner = parse_url(pathname());
    if (inner && (inner->scheme == "http" || inner->scheme == "https")) return inner->origin();
    return "null";
  }
  // Only these schemes have tuple origins; file and every other scheme give "null".
  if (scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss" ||
      scheme == "ftp") {
    return scheme + "://" + host_and_port();
  }
  return "null";
}

Result<Url> parse_url(std::string_view input, const Url* base) {
  // The size check runs on the raw input, before preprocess copies it.
  if (input.size() > kMaxInput) return fail("URLs more than 4 GB are not supported");
  Parser parser(preprocess(input), base);
  return parser.run();
}

bool same_origin(const Url& a, const Url& b) {
  // A hostless address keeps an empty host text, so two of them compare equal here.
  return a.scheme == b.scheme && a.host == b.host && a.port_or_default() == b.port_or_default();
}

std::string loggable_href(const Url& address) {
  // Works on a copy, so the caller's credentials are untouched.
  Url shown = address;
  shown.username.clear();
  shown.password.clear();
  return shown.href();
}

std::string without_user_info(std::string_view text) {
  // The scheme: letters first, then letters, digits, "+", "-" and "."; no scheme, no user info.
  const std::size_t colon = text.find(':');
  // With no colon, a leading colon, or any scheme byte outside the allowed set, the text is
  // returned unchanged.
  if (colon == std::string_view::npos || colon == 0) return std::string(text);
  for (std::size_t i = 0; i < colon; ++i) {
    const char c = text[i];
    const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    const bool other = (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
    if (!letter && !(i > 0 && other)) return std::string(text);
  }
  // The authority runs from after the slashes to the first "/", "\\", "?" or "#".
  std::size_t start = colon + 1;
  while (start < text.size() && (text[start] == '/' || text[start] == '\\')) ++start;
  const std::size_t end = std::min(text.find_first_of("/\\?#", start), text.size());
  const std::size_t at = text.substr(start, end - start).rfind('@');
  if (at == std::string_view::npos) return std::string(text);
  return std::string(text.substr(0, start)) + std::string(text.substr(start + at + 1));
}

std::string loggable_address(std::string_view address) {
  constexpr std::size_t limit = 200;
  std::string text;
  // A parsed address without credentials is logged exactly as given. Only one with credentials is
  // replaced by its serialisation without them.
  if (auto url = parse_url(address)) {
    text = url->username.empty() && url->password.empty() ? std::string(address)
                                                          : loggable_href(url.value());
  } else {
    text = without_user_info(address);
  }
  // The cut counts bytes, so the logged text is at most 203 bytes including the "...".
  if (text.size() > limit) text = text.substr(0, limit) + "...";
  return text;
}

}  // namespace kl
