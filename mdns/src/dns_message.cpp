/*
 * Parses a datagram from front to back with a Reader whose position moves past a field only once
 * its bounds are checked. read_dns_message() takes the header, refuses excessive counts before it
 * reserves memory, then reads the questions and the three record sections in wire order. The first
 * failed read ends the whole parse with its error, so callers never get a partly read message.
 */
#include "zolv_mdns/dns_message.hpp"

#include <algorithm>

namespace zolv_mdns {
namespace {

DnsError err(std::string m) { return DnsError{std::move(m)}; }

// Changes only A to Z, whatever the locale; other bytes, such as those of UTF-8 text, must match
// exactly.
char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

class Reader {
 public:
  explicit Reader(std::span<const uint8_t> msg) : msg_(msg) {}

  std::size_t pos() const { return pos_; }
  // Cannot wrap around, because pos_ never passes the end of the message.
  std::size_t remaining() const { return msg_.size() - pos_; }

  std::expected<uint16_t, DnsError> u16() {
    if (remaining() < 2) return std::unexpected(err("message truncated"));
    // Network byte order, high byte first: 0x14 0xE9 gives 5353.
    const uint16_t v = static_cast<uint16_t>((msg_[pos_] << 8) | msg_[pos_ + 1]);
    pos_ += 2;
    return v;
  }

  std::expected<uint32_t, DnsError> u32() {
    if (remaining() < 4) return std::unexpected(err("message truncated"));
    const uint32_t v = (uint32_t{msg_[pos_]} << 24) | (uint32_t{msg_[pos_ + 1]} << 16) |
                       (uint32_t{msg_[pos_ + 2]} << 8) | uint32_t{msg_[pos_ + 3]};
    pos_ += 4;
    return v;
  }

  // A name at the current position; `limit` is where the bytes of the enclosing field end (the
  // message end, or the end of RDATA). Pointers may only go back, to bytes before the label that
  // holds them, so every jump lands strictly earlier and no loop is possible.
  std::expected<DnsName, DnsError> name(std::size_t limit) {
    DnsName out;
    // at walks through the labels and may jump back, while pos_ is set once, to where the next
    // field begins.
    std::size_t at = pos_;
    std::size_t wire = 0;
    std::size_t jumps = 0;
    bool jumped = false;
    for (;;) {
      if (at >= limit) return std::unexpected(err("name runs past its field"));
      const uint8_t len = msg_[at];
      if ((len & 0xC0) == 0xC0) {
        if (at + 1 >= limit) return std::unexpected(err("name runs past its field"));
        // The low 14 bits are an offset from the start of the message: 0xC0 0x0C points to byte
        // 12, right behind the header.
        const std::size_t target = (static_cast<std::size_t>(len & 0x3F) << 8) | msg_[at + 1];
        if (target >= at) return std::unexpected(err("compression pointer does not point back"));
        if (++jumps > kMaxPointerJumps) return std::unexpected(err("too many compression pointers"));
        // Only the first pointer decides where reading goes on, since the name's own bytes end
        // there. Later jumps happen in bytes that were passed before.
        if (!jumped) {
          pos_ = at + 2;
          jumped = true;
        }
        at = target;
        limit = msg_.size();  // the target lies before the field, inside the message
        continue;
      }
      // The prefixes 01 and 10 are refused, which also keeps every accepted label within 63 bytes.
      if ((len & 0xC0) != 0) return std::unexpected(err("reserved label type"));
      // Counts the name as it would be without compression, so pointers cannot build one beyond
      // the limit: _p2p._udp.local comes to 5 + 5 + 6 + 1 = 17.
      wire += 1 + len;
      if (wire > kMaxName) return std::unexpected(err("name longer than 255 bytes"));
      if (len == 0) {
        if (!jumped) pos_ = at + 1;
        return out;
      }
      if (at + 1 + len > limit) return std::unexpected(err("name runs past its field"));
      out.labels.emplace_back(reinterpret_cast<const char*>(msg_.data() + at + 1), len);
      at += 1 + len;
    }
  }

  // Does no check of its own: the caller must make sure that n bytes remain, as read_rdata() does.
  std::span<const uint8_t> take(std::size_t n) {
    auto s = msg_.subspan(pos_, n);
    pos_ += n;
    return s;
  }

 private:
  std::span<const uint8_t> msg_;
  std::size_t pos_ = 0;
};

std::expected<RecordData, DnsError> read_rdata(Reader& r, uint16_t type, std::size_t rdlength) {
  // Has to come first, since both end and take() below rely on the data lying inside the message.
  if (r.remaining() < rdlength) return std::unexpected(err("record data truncated"));
  const std::size_t end = r.pos() + rdlength;
  if (type == kTypePtr) {
    auto target = r.name(end);
    if (!target) return std::unexpected(target.error());
    // The name must fill the data exactly. With a compressed name, the position compared is the
    // one just after its first pointer.
    if (r.pos() != end) return std::unexpected(err("PTR data longer than its name"));
    return RecordData(std::move(*target));
  }
  auto data = r.take(rdlength);
  if (type == kTypeTxt) {
    std::vector<std::string> strings;
    // Each string is a length byte and that many bytes: 03 61 62 63 00 gives "abc" and an empty
    // string. Data of length zero gives no strings.
    for (std::size_t i = 0; i < data.size();) {
      const std::size_t len = data[i];
      if (i + 1 + len > data.size()) return std::unexpected(err("TXT string runs past its record"));
      strings.emplace_back(reinterpret_cast<const char*>(data.data() + i + 1), len);
      i += 1 + len;
    }
    return RecordData(std::move(strings));
  }
  return RecordData(std::vector<uint8_t>(data.begin(), data.end()));
}

std::expected<std::vector<DnsRecord>, DnsError> read_records(Reader& r, std::size_t count, std::size_t msg_size) {
  std::vector<DnsRecord> out;
  // count comes from the datagram, but read_dns_message() has already held the sum of all counts
  // to kMaxRecords.
  out.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    DnsRecord rec;
    auto name = r.name(msg_size);
    if (!name) return std::unexpected(name.error());
    rec.name = std::move(*name);
    auto type = r.u16();
    if (!type) return std::unexpected(type.error());
    auto klass = r.u16();
    if (!klass) return std::unexpected(klass.error());
    auto ttl = r.u32();
    if (!ttl) return std::unexpected(ttl.error());
    auto rdlength = r.u16();
    if (!rdlength) return std::unexpected(rdlength.error());
    rec.type = *type;
    rec.klass = *klass;
    rec.ttl = *ttl;
    auto data = read_rdata(r, rec.type, *rdlength);
    if (!data) return std::unexpected(data.error());
    rec.data = std::move(*data);
    out.push_back(std::move(rec));
  }
  return out;
}

}  // namespace

std::string DnsName::to_text() const {
  if (labels.empty()) return ".";
  std::string out;
  for (const auto& l : labels) {
    // A dot inside a label is not escaped, so the single label "a.b" and the labels "a" and "b"
    // give the same text. Compare names by their labels instead.
    out += l;
    out += '.';
  }
  return out;
}

bool DnsName::equals_ignore_case(const DnsName& other) const {
  if (labels.size() != other.labels.size()) return false;
  for (std::size_t i = 0; i < labels.size(); ++i) {
    const auto& a = labels[i];
    const auto& b = other.labels[i];
    if (a.size() != b.size()) return false;
    for (std::size_t j = 0; j < a.size(); ++j)
      if (lower(a[j]) != lower(b[j])) return false;
  }
  return true;
}

bool DnsName::is(std::initializer_list<std::string_view> want) const {
  // With both ends given, std::equal also compares the number of labels, so a mere prefix does not
  // match.
  return std::equal(labels.begin(), labels.end(), want.begin(), want.end());
}

std::expected<DnsMessage, DnsError> read_dns_message(std::span<const uint8_t> bytes) {
  Reader r(bytes);
  DnsMessage m;
  uint16_t counts[4] = {};
  {
    auto id = r.u16();
    if (!id) return std::unexpected(id.error());
    auto flags = r.u16();
    if (!flags) return std::unexpected(flags.error());
    m.id = *id;
    m.flags = *flags;
    // Wider than the counts on purpose: four of them can add up to 262140, which would wrap in 16
    // bits.
    std::size_t total = 0;
    for (auto& c : counts) {
      auto v = r.u16();
      if (!v) return std::unexpected(v.error());
      c = *v;
      total += c;
    }
    if (total > kMaxRecords) return std::unexpected(err("too many records"));
  }
  m.questions.reserve(counts[0]);
  for (std::size_t i = 0; i < counts[0]; ++i) {
    DnsQuestion q;
    auto name = r.name(bytes.size());
    if (!name) return std::unexpected(name.error());
    q.name = std::move(*name);
    auto type = r.u16();
    if (!type) return std::unexpected(type.error());
    auto klass = r.u16();
    if (!klass) return std::unexpected(klass.error());
    q.type = *type;
    q.klass = *klass;
    m.questions.push_back(std::move(q));
  }
  std::vector<DnsRecord>* sections[3] = {&m.answers, &m.authorities, &m.additionals};
  for (int s = 0; s < 3; ++s) {
    // counts[0] belongs to the questions, so section s uses the count after it.
    auto recs = read_records(r, counts[s + 1], bytes.size());
    if (!recs) return std::unexpected(recs.error());
    *sections[s] = std::move(*recs);
  }
  return m;
}

}  // namespace zolv_mdns
