/*
 * Turns signed access-list text into checked access points. read_signed_access_list bounds both
 * texts, verifies the signature and then hands the list to parse_access_list. parse_access_list
 * streams the list through the JSON reader's event interface into ListReader, while
 * CountingIterator keeps the byte offset that refusals turn into a line and column. ListReader
 * keeps a stack of frames for the objects and arrays it is inside, decides for each value which
 * slot it fills, and keeps the raw strings of at most kMaxAccessPoints + 1 points.
 * parse_access_list then checks the count, trims and checks names and addresses, and skips later
 * points of an origin it has already taken.
 */
#include "server/access_list.h"

#include <cstddef>
#include <iterator>
#include <optional>
#include <string>
#include <unordered_set>
#include <utility>

#include <nlohmann/json.hpp>

#include "core/signature.h"
#include "core/text.h"
#include "core/url.h"

namespace kl {
namespace {

using json = nlohmann::json;

// Descriptions quote the input (the JSON reader's "last read", a field's name). They reach the
// page as text, so they are made valid UTF-8 and kept short, whatever the list holds.
constexpr std::size_t kDescriptionBytes = 300;

// The text is rebuilt code point by code point with next_code_point and append_utf8.
std::string readable(std::string_view text) {
  std::string out;
  std::size_t pos = 0;
  while (pos < text.size()) {
    // The bound is checked before each code point is appended, so the text may pass 300 bytes by
    // one character before the ellipsis. A text that ends right at the bound gets no ellipsis.
    if (out.size() >= kDescriptionBytes) {
      out += "\u2026";
      break;
    }
    append_utf8(out, next_code_point(text, pos));
  }
  return out;
}

// A character iterator over the list that records how many bytes the JSON reader has taken, so
// that every reading event knows where in the text it happened.
class CountingIterator {
 public:
  using iterator_category = std::forward_iterator_tag;
  using value_type = char;
  using difference_type = std::ptrdiff_t;
  using pointer = const char*;
  using reference = const char&;

  CountingIterator() = default;
  CountingIterator(const char* at, const char* base, std::size_t* taken)
      : at_(at), base_(base), taken_(taken) {}

  reference operator*() const { return *at_; }
  // Each step writes the new offset to the shared counter, so ListReader's taken_ reference shows
  // how far the reader has got whenever an event fires.
  CountingIterator& operator++() {
    ++at_;
    *taken_ = static_cast<std::size_t>(at_ - base_);
    return *this;
  }
  CountingIterator operator++(int) {
    CountingIterator before = *this;
    ++*this;
    return before;
  }
  // Only positions are compared, so the end iterator, which is built on the same base and counter,
  // matches once the text is used up.
  bool operator==(const CountingIterator& other) const { return at_ == other.at_; }

 private:
  const char* at_ = nullptr;
  const char* base_ = nullptr;
  std::size_t* taken_ = nullptr;
};

// A point as read, before any trimming or address check; url keeps the written text so that a
// failure can quote it.
struct RawPoint {
  std::string name;
  std::string url;
  std::optional<std::string> region;
};

// Where a value goes.
enum class Slot { list, points, point, name, url, region, ignored, extra_list, extra_point };

// Reads the list's shape as the JSON reader goes, without building a document: values of
// ignored fields are only counted through, however deep they nest.
class ListReader {
 public:
  // `taken` is held by reference: it is the counter that CountingIterator updates, so it must
  // outlive the reader.
  ListReader(std::string_view text, const std::size_t& taken) : text_(text), taken_(taken) {}

  std::size_t count = 0;       // points named, duplicates and all
  std::vector<RawPoint> kept;  // the first kMaxAccessPoints + 1 of them
  // Set by parse_error or refuse. Both return false, which stops the JSON reader, so only the
  // first fault is recorded.
  std::optional<std::string> error;

  // is_null lets scalar accept null for region alone, while treating it like any other non-string
  // everywhere else.
  bool null() { return scalar("null", nullptr, true); }
  bool boolean(bool) { return scalar("a boolean", nullptr, false); }
  bool number_integer(json::number_integer_t) { return number(); }
  bool number_unsigned(json::number_unsigned_t) { return number(); }
  bool number_float(json::number_float_t, const json::string_t&) { return number(); }
  bool string(json::string_t& value) { return scalar("a string", &value, false); }
  bool binary(json::binary_t&) { return scalar("binary data", nullptr, false); }

  bool start_object(std::size_t) {
    // Inside an ignored value a nested container only deepens the count: no slot is taken and no
    // frame is pushed.
    if (ignored_depth_ > 0) return ++ignored_depth_, true;
    switch (take_slot()) {
      case Slot::list:
        frames_.emplace_back(Frame::list_object);
        return true;
      case Slot::point:
        start_point();
        frames_.emplace_back(Frame::point_object);
        return true;
      case Slot::ignored:
        ignored_depth_ = 1;
        return true;
      // Every other slot refuses an object; for example {"points": {}} gives "invalid type: an
      // object, expected an array of points".
      default:
        return wrong("an object");
    }
  }

  bool start_array(std::size_t) {
    if (ignored_depth_ > 0) return ++ignored_depth_, true;
    switch (take_slot()) {
      case Slot::list:
        frames_.emplace_back(Frame::list_array);
        return true;
      case Slot::points:
        frames_.emplace_back(Frame::points);
        return true;
      case Slot::point:
        start_point();
        frames_.emplace_back(Frame::point_array);
        return true;
      case Slot::ignored:
        ignored_depth_ = 1;
        return true;
      default:
        return wrong("an array");
    }
  }

  // Duplicates are refused in list and point objects alike, ignored fields included; for example
  // {"points": [], "x": 1, "x": 2} fails on the second "x".
  bool key(json::string_t& name) {
    if (ignored_depth_ > 0) return true;
    Frame& frame = frames_.back();
    if (!frame.keys.insert(name).second) return refuse("duplicate field `" + name + "`");
    // A field that is not recognised at this level gets the ignored slot, so its value is skipped
    // however deeply it nests.
    frame.pending = Slot::ignored;
    // At list level only `points` counts; `name`, `url` and `region` are recognised only inside a
    // point object.
    if (frame.kind == Frame::list_object) {
      if (name == "points") frame.pending = Slot::points;
    } else if (name == "name") {
      frame.pending = Slot::name;
    } else if (name == "url") {
      frame.pending = Slot::url;
    } else if (name == "region") {
      frame.pending = Slot::region;
    }
    return true;
  }

  bool end_object() {
    if (ignored_depth_ > 0) return --ignored_depth_, true;
    // Moved out before the pop so that its kind and keys can still be checked.
    const Frame frame = std::move(frames_.back());
    frames_.pop_back();
    if (frame.kind == Frame::list_object) {
      if (!frame.keys.contains("points")) return refuse("missing field `points`");
      return true;
    }
    if (!frame.keys.contains("name")) return refuse("missing field `name`");
    if (!frame.keys.contains("url")) return refuse("missing field `url`");
    return end_point();
  }

  bool end_array() {
    if (ignored_depth_ > 0) return --ignored_depth_, true;
    const Frame frame = std::move(frames_.back());
    frames_.pop_back();
    // A list written as [] lacks its only item, the points array, so it is refused as missing
    // `points`.
    if (frame.kind == Frame::list_array && frame.items == 0)
      return refuse("missing field `points`");
    // Closing a points array, or a list array that has its item, needs nothing more; only a point
    // written as an array is finished as a point.
    if (frame.kind != Frame::point_array) return true;
    // For example ["A"] is refused as missing `url`, and [] inside the points array as missing
    // `name`.
    if (frame.items < 1) return refuse("missing field `name`");
    if (frame.items < 2) return refuse("missing field `url`");
    return end_point();
  }

  // Everything up to and including the first "] " after the tag is cut off, which keeps the
  // reader's own position text, and the rest is bounded by readable. Returning false stops the
  // parse.
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& fault) {
    // "[json.exception.parse_error.101] parse error at line 1, column 2: ..." without the tag.
    std::string_view what = fault.what();
    if (what.starts_with("[json.exception.")) {
      const auto close = what.find("] ");
      if (close != std::string_view::npos) what.remove_prefix(close + 2);
    }
    error = readable(what);
    return false;
  }

 private:
  // One frame per open object or array that is not ignored; items serves arrays and pending serves
  // objects.
  struct Frame {
    enum Kind { list_object, list_array, points, point_object, point_array };
    explicit Frame(Kind k) : kind(k) {}
    Kind kind;
    std::size_t items = 0;                 // values so far, in an array
    std::unordered_set<std::string> keys;  // fields so far, in an object
    Slot pending = Slot::ignored;          // the slot of the field just named, in an object
  };

  // The slot of the value that starts now; an array counts it.
  Slot take_slot() {
    // Remembered so that wrong() can name what the failing value should have been, after an
    // array's counter has already moved on.
    last_slot_ = slot_of_next_value();
    return last_slot_;
  }

  Slot slot_of_next_value() {
    if (frames_.empty()) return Slot::list;
    Frame& frame = frames_.back();
    switch (frame.kind) {
      case Frame::list_object:
      case Frame::point_object:
        return frame.pending;
      case Frame::list_array:
        // The list array holds only the points array. In [[], 1] the 1 lands in extra_list and is
        // refused with the list-array sentence.
        return frame.items++ == 0 ? Slot::points : Slot::extra_list;
      case Frame::points:
        // Every item of the points array is a point, so a scalar there falls to scalar's default
        // and is refused.
        ++frame.items;
        return Slot::point;
      case Frame::point_array:
        switch (frame.items++) {
          case 0:
            return Slot::name;
          case 1:
            return Slot::url;
          case 2:
            return Slot::region;
          default:
            return Slot::extra_point;
        }
    }
    return Slot::ignored;
  }

  // Every non-container value comes through here. Taking the slot also advances an array's
  // position. Strings are moved out of the reader's buffer into the current point, and a
  // non-string for name or url is refused.
  bool scalar(const char* kind, json::string_t* text, bool is_null) {
    if (ignored_depth_ > 0) return true;
    switch (take_slot()) {
      case Slot::ignored:
        return true;
      case Slot::name:
        if (!text) return wrong(kind);
        current_.name = std::move(*text);
        return true;
      case Slot::url:
        if (!text) return wrong(kind);
        current_.url = std::move(*text);
        return true;
      case Slot::region:
        if (text) {
          current_.region = std::move(*text);
          return true;
        }
        // For region, null leaves it absent. Any other non-string is refused; a number, for
        // example, gives "invalid type: a number, expected a string or null".
        return is_null || wrong(kind);
      default:
        return wrong(kind);
    }
  }

  bool number() {
    // A number is known to have ended only when the reader has seen the byte after it.
    if (taken_ > 0 && taken_ <= text_.size()) {
      const char last = text_[taken_ - 1];
      // When the last byte taken is not a digit, the reader has already read the delimiter, so
      // refuse steps back one byte. In "[1," a refusal of the 1 reports column 2, just past the
      // digit, as it would for a string. A number at the very end of the text has no delimiter and
      // needs no step back.
      number_overshoot_ = !(last >= '0' && last <= '9');
    }
    const bool ok = scalar("a number", nullptr, false);
    // Cleared so that a later refusal of some other value is not moved back.
    number_overshoot_ = false;
    return ok;
  }

  void start_point() {
    ++count;
    current_ = RawPoint{};
  }

  bool end_point() {
    // Only kept is bounded; count keeps rising so that parse_access_list can still report a list
    // with too many points.
    if (kept.size() <= kMaxAccessPoints) kept.push_back(std::move(current_));
    return true;
  }

  // What the value in the current slot should have been.
  std::string expected(Slot slot) const {
    switch (slot) {
      case Slot::list:
        return "the list: an object with `points`, or [points]";
      case Slot::points:
        return "an array of points";
      case Slot::point:
        return "a point: an object with `name` and `url`, or [name, url, region]";
      case Slot::name:
      case Slot::url:
        return "a string";
      case Slot::region:
        return "a string or null";
      default:
        return "nothing more";
    }
  }

  bool wrong(const char* kind) {
    const Slot slot = last_slot_;
    if (slot == Slot::extra_list) return refuse("the list written as an array holds only [points]");
    if (slot == Slot::extra_point)
      return refuse("a point written as an array holds at most [name, url, region]");
    return refuse(std::string("invalid type: ") + kind + ", expected " + expected(slot));
  }

  bool refuse(const std::string& what) {
    std::size_t at = std::min(taken_, text_.size());
    if (number_overshoot_ && at > 0) --at;
    std::size_t line = 1;
    std::size_t line_start = 0;
    for (std::size_t i = 0; i < at; ++i) {
      if (text_[i] == '\n') ++line, line_start = i + 1;
    }
    error = readable(what) + " at line " + std::to_string(line) + ", column " +
            std::to_string(at - line_start);
    return false;
  }

  std::string_view text_;
  const std::size_t& taken_;
  std::vector<Frame> frames_;
  std::size_t ignored_depth_ = 0;
  RawPoint current_;
  bool number_overshoot_ = false;
  Slot last_slot_ = Slot::ignored;
};

constexpr std::string_view kShapeFailure = "the list is not JSON of its shape: ";

// C0 controls, then DEL through the C1 range; a tab (0x09) or U+0085 in a name is refused.
bool is_control(char32_t c) {
  return c < 0x20 || (c >= 0x7F && c <= 0x9F);
}

// 1 to 40 Unicode scalar values, none of them a control character. The JSON reader has already
// refused text that is not UTF-8, lone surrogates included.
bool is_good_name(std::string_view name) {
  std::size_t count = 0;
  std::size_t pos = 0;
  while (pos < name.size()) {
    // The control check comes before the count, and the loop stops at the 41st character rather
    // than counting the whole name. An empty name skips the loop and fails the final check.
    if (is_control(next_code_point(name, pos)) || ++count > 40) return false;
  }
  return count >= 1;
}

bool is_loopback_host(const Url& url) {
  switch (url.host_kind) {
    case HostKind::domain:
      // Only the domain localhost itself matches; a subdomain of it is not loopback.
      return url.host == "localhost";
    case HostKind::ipv4:
      // Any 127.x.y.z address, compared as its dotted text.
      return url.host.starts_with("127.");
    case HostKind::ipv6:
      // The IPv6 host is compared in its bracketed form.
      return url.host == "[::1]";
    default:
      return false;
  }
}

// The whole address is its origin: https with any host, or http with a loopback host; no user
// name or password, path "/", no query, no fragment. An explicit port is fine.
bool is_origin_address(const Url& url) {
  if (!url.username.empty() || !url.password.empty() || url.opaque_path || url.query ||
      url.fragment || url.pathname() != "/")
    return false;
  // https needs a host of some kind that is not empty.
  if (url.scheme == "https") return url.host_kind != HostKind::none && !url.host.empty();
  // Plain http is accepted only for loopback hosts.
  if (url.scheme == "http") return is_loopback_host(url);
  return false;
}

}  // namespace

Result<std::vector<AccessPoint>> parse_access_list(std::string_view text) {
  // The JSON reader itself passes over one byte-order mark at the start (and only one).
  std::size_t taken = 0;
  ListReader reader(text, taken);
  // Both iterators share the base and the counter, so comparisons see positions and every step
  // updates `taken`.
  const CountingIterator first(text.data(), text.data(), &taken);
  const CountingIterator last(text.data() + text.size(), text.data(), &taken);
  // False when the JSON is malformed (reported through parse_error) or when any event handler
  // refused a value.
  const bool read = json::sax_parse(first, last, &reader);
  // A stop with no recorded description still fails, with a generic ending.
  if (!read || reader.error)
    return fail(std::string(kShapeFailure) + reader.error.value_or("the reader stopped"));

  // This uses the count of every point seen, duplicates included, before any entry is judged, so a
  // list of 33 points fails here even when its first entry is bad.
  if (reader.count > kMaxAccessPoints) return fail("the list names more than 32 points");

  std::vector<AccessPoint> points;
  std::size_t n = 0;
  for (RawPoint& raw : reader.kept) {
    ++n;
    // n counts every kept raw entry, skipped duplicates included, so point numbers follow file
    // order.
    const std::string prefix = "point " + std::to_string(n) + ": ";
    // The name is trimmed first, so white space around a name counts neither toward its 40
    // characters nor as an empty name.
    std::string name = trim_unicode_white_space(raw.name);
    if (!is_good_name(name)) return fail(prefix + "a name is 1 to 40 characters");

    auto url = parse_url(trim_unicode_white_space_view(raw.url));
    // The message quotes the raw, untrimmed text.
    if (!url || !is_origin_address(*url)) return fail(prefix + raw.url + " is not an https origin");

    bool known = false;
    // The first point of each origin wins; a later one is skipped before its region is looked at,
    // with no error.
    for (const AccessPoint& point : points) known = known || same_origin(point.url, *url);
    if (known) continue;

    std::optional<std::string> region;
    if (raw.region) {
      std::string trimmed = trim_unicode_white_space(*raw.region);
      // A region of nothing but white space becomes absent.
      if (!trimmed.empty()) region = std::move(trimmed);
    }
    points.push_back(AccessPoint{std::move(name), std::move(*url), std::move(region)});
  }
  return points;
}

std::string larger_than_bound(std::string_view what) {
  return std::string(what) + " is larger than " + std::to_string(kMaxAccessListBytes) + " bytes";
}

Result<std::vector<AccessPoint>> read_signed_access_list(std::string_view list,
                                                         std::string_view signature_text,
                                                         std::string_view update_key) {
  // Both bounds are checked before the signature, the list first, so an oversized text never
  // reaches verification.
  if (list.size() > kMaxAccessListBytes) return fail(larger_than_bound("the list"));
  if (signature_text.size() > kMaxAccessListBytes) return fail(larger_than_bound("the signature"));
  if (auto verdict = verify_signed_text(list, signature_text, update_key); !verdict)
    return verdict.failure();
  // Only text that has passed verification reaches the JSON reader.
  return parse_access_list(list);
}

}  // namespace kl
