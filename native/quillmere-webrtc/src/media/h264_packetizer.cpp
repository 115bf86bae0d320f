/*
 * Splits an Annex-B access unit into NAL units and turns them into RTP payloads in stream order.
 * Units that fit together are gathered into a group, which leaves as one single-unit payload or
 * one STAP-A. A unit larger than max_payload first flushes the pending group and is then cut into
 * FU-A fragments.
 */
#include "media/h264_packetizer.hpp"

#include <algorithm>

namespace quillmere_webrtc::media {

namespace {

constexpr std::uint8_t kStapA = 24;
constexpr std::uint8_t kFuA = 28;

// Empties the group in every case. A group of one is sent as-is rather than wrapped in a STAP-A,
// and an empty group adds nothing.
void flush_group(std::vector<std::span<const std::uint8_t>>& group, std::vector<std::vector<std::uint8_t>>& out) {
  if (group.size() == 1) {
    out.emplace_back(group[0].begin(), group[0].end());
  } else if (group.size() > 1) {
    // STAP-A header: F set if any unit has it, NRI the highest of the units'.
    std::uint8_t f = 0;
    std::uint8_t nri = 0;
    std::size_t size = 1;
    for (const auto& nal : group) {
      f |= nal[0] & 0x80;
      nri = std::max<std::uint8_t>(nri, nal[0] & 0x60);
      // Each aggregated unit costs a 2-byte size prefix plus its own bytes; size starts at 1 for
      // the STAP-A header byte.
      size += 2 + nal.size();
    }
    std::vector<std::uint8_t> stap;
    stap.reserve(size);
    stap.push_back(static_cast<std::uint8_t>(f | nri | kStapA));
    for (const auto& nal : group) {
      stap.push_back(static_cast<std::uint8_t>(nal.size() >> 8));
      stap.push_back(static_cast<std::uint8_t>(nal.size()));
      stap.insert(stap.end(), nal.begin(), nal.end());
    }
    out.push_back(std::move(stap));
  }
  group.clear();
}

// max_payload must exceed 2, since every fragment spends 2 bytes on the FU indicator and FU
// header. The NAL header byte itself is not carried: its F and NRI bits go into the indicator and
// its type into the FU header.
void fragment(std::span<const std::uint8_t> nal, std::size_t max_payload, std::vector<std::vector<std::uint8_t>>& out) {
  const std::uint8_t indicator = static_cast<std::uint8_t>((nal[0] & 0xE0) | kFuA);
  const std::uint8_t type = nal[0] & 0x1F;
  auto rest = nal.subspan(1);
  const std::size_t chunk = max_payload - 2;
  bool first = true;
  while (!rest.empty()) {
    const std::size_t n = std::min(chunk, rest.size());
    std::vector<std::uint8_t> fu;
    fu.reserve(n + 2);
    fu.push_back(indicator);
    // Start bit 0x80 on the first fragment, end bit 0x40 when this chunk takes the rest. Example:
    // a 2,500-byte NAL with max_payload 1,188 leaves rest 2,499 and chunk 1,186, giving fragments
    // of 1,186, 1,186 and 127 bytes flagged start, neither and end.
    fu.push_back(static_cast<std::uint8_t>((first ? 0x80 : 0) | (n == rest.size() ? 0x40 : 0) | type));
    fu.insert(fu.end(), rest.begin(), rest.begin() + static_cast<std::ptrdiff_t>(n));
    out.push_back(std::move(fu));
    rest = rest.subspan(n);
    first = false;
  }
}

}  // namespace

std::vector<std::span<const std::uint8_t>> split_annex_b(std::span<const std::uint8_t> stream) {
  std::vector<std::span<const std::uint8_t>> units;
  const std::size_t n = stream.size();
  // Start (first byte after a start code) and end of every unit.
  std::size_t unit_start = 0;
  std::size_t i = 0;
  auto close_unit = [&](std::size_t end) {
    while (end > unit_start && stream[end - 1] == 0) --end;  // trailing zeros belong to the next start code
    if (end > unit_start) units.push_back(stream.subspan(unit_start, end - unit_start));
  };
  // A unit is closed only when the next start code is found; the tail after the last start code is
  // closed by close_unit(n) below.
  while (i + 2 < n) {
    if (stream[i] == 0 && stream[i + 1] == 0 && stream[i + 2] == 1) {
      close_unit(i);
      i += 3;
      unit_start = i;
    } else {
      ++i;
    }
  }
  close_unit(n);
  return units;
}

std::vector<std::vector<std::uint8_t>> packetize_h264(std::span<const std::uint8_t> access_unit,
                                                      std::size_t max_payload) {
  std::vector<std::vector<std::uint8_t>> out;
  std::vector<std::span<const std::uint8_t>> group;
  std::size_t group_size = 1;  // STAP-A header byte
  for (const auto& nal : split_annex_b(access_unit)) {
    // The group is flushed before fragmenting, so the earlier units keep their place ahead of this
    // unit.
    if (nal.size() > max_payload) {
      flush_group(group, out);
      group_size = 1;
      fragment(nal, max_payload, out);
      continue;
    }
    // group_size is counted as if the group became a STAP-A (header byte plus 2 bytes per unit),
    // even when it would end up a single unit.
    if (!group.empty() && group_size + 2 + nal.size() > max_payload) {
      flush_group(group, out);
      group_size = 1;
    }
    group.push_back(nal);
    group_size += 2 + nal.size();
  }
  flush_group(group, out);
  return out;
}

}  // namespace quillmere_webrtc::media
