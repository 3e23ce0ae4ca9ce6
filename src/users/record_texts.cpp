#include "users/record_texts.h"

#include <cstddef>
#include <cstring>

#include "common/slab_pool.h"

namespace korvane {

// Each field finds the record from its own address: field I lies I bytes from the start.
static_assert(offsetof(RecordTexts, StatusMessage) == 0);
static_assert(offsetof(RecordTexts, LoginField1) == 1);
static_assert(offsetof(RecordTexts, LoginField2) == 2);
static_assert(offsetof(RecordTexts, LoginField3) == 3);
static_assert(offsetof(RecordTexts, LoginField4) == 4);
static_assert(offsetof(RecordTexts, ClientId) == 5);
static_assert(offsetof(RecordTexts, LoginField8) == 6);
static_assert(offsetof(RecordTexts, LoginField9) == 7);
static_assert(offsetof(RecordTexts, LoginField10) == 8);
static_assert(offsetof(RecordTexts, LoginField13) == 9);
static_assert(offsetof(RecordTexts, LoginField14) == 10);
static_assert(offsetof(RecordTexts, PeerIP) == 11);
static_assert(offsetof(RecordTexts, packed_) >= RecordTexts::kTexts);

namespace {
// Blocks grow in steps, so a login storing its fields one after another reallocates a few
// times, not once per field. The blocks come from the slabs (at most 704 bytes).
constexpr std::size_t kStep = 32;
}  // namespace

RecordTexts::~RecordTexts() { SlabFree(packed_.bytes, packed_.capacity); }

std::string_view RecordTexts::Text(std::size_t index) const {
  std::size_t offset = 0;
  for (std::size_t k = 0; k < index; ++k) offset += packed_.sizes[k];
  return {packed_.bytes + offset, packed_.sizes[index]};
}

void RecordTexts::SetText(std::size_t index, std::string_view text) {
  std::size_t offset = 0;
  for (std::size_t k = 0; k < index; ++k) offset += packed_.sizes[k];
  std::size_t total = offset;
  for (std::size_t k = index; k < kTexts; ++k) total += packed_.sizes[k];
  const std::size_t old = packed_.sizes[index];
  const std::size_t tail = total - offset - old;
  const std::size_t needed = total - old + text.size();
  if (needed == 0) {
    SlabFree(packed_.bytes, packed_.capacity);
    packed_.bytes = nullptr;
    packed_.capacity = 0;
  } else if (needed <= packed_.capacity && needed + 2 * kStep > packed_.capacity) {
    // In place: text may be part of this buffer (another field of the record), so move it to a
    // copy first when the tail has to shift under it.
    char* bytes = packed_.bytes;
    const bool inside = text.data() >= bytes && text.data() < bytes + packed_.capacity;
    if (inside && text.size() != old) {
      const std::string copy(text);
      std::memmove(bytes + offset + copy.size(), bytes + offset + old, tail);
      std::memcpy(bytes + offset, copy.data(), copy.size());
    } else {
      std::memmove(bytes + offset + text.size(), bytes + offset + old, tail);
      if (!text.empty()) std::memmove(bytes + offset, text.data(), text.size());
    }
  } else {
    const std::size_t capacity = (needed + kStep - 1) / kStep * kStep;
    auto* bytes = static_cast<char*>(SlabAllocate(capacity));
    if (offset > 0) std::memcpy(bytes, packed_.bytes, offset);
    if (!text.empty()) std::memcpy(bytes + offset, text.data(), text.size());
    if (tail > 0) std::memcpy(bytes + offset + text.size(), packed_.bytes + offset + old, tail);
    SlabFree(packed_.bytes, packed_.capacity);
    packed_.bytes = bytes;
    packed_.capacity = static_cast<uint16_t>(capacity);
  }
  packed_.sizes[index] = static_cast<uint8_t>(text.size());
}

}  // namespace korvane
