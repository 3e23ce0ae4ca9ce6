/*
 * Stores a record's texts back to back in one slab block and finds a text by summing the length
 * bytes before it, so no offsets are kept. An assignment to a field arrives in SetText, which
 * shifts the later texts in place or moves everything to a block of another size. The length byte
 * changes last, because the offsets of the old layout are computed from it.
 */
#include "users/record_texts.h"

#include <cstddef>
#include <cstring>

#include "common/slab_pool.h"
#include "users/tuning.h"

namespace korvane {

// Each field finds the record from its own address: field I lies kFirstText + I bytes from the
// start.
static_assert(offsetof(RecordTexts, StatusMessage) == RecordTexts::kFirstText + 0);
static_assert(offsetof(RecordTexts, LoginField1) == RecordTexts::kFirstText + 1);
static_assert(offsetof(RecordTexts, LoginField2) == RecordTexts::kFirstText + 2);
static_assert(offsetof(RecordTexts, LoginField3) == RecordTexts::kFirstText + 3);
static_assert(offsetof(RecordTexts, LoginField4) == RecordTexts::kFirstText + 4);
static_assert(offsetof(RecordTexts, ClientId) == RecordTexts::kFirstText + 5);
static_assert(offsetof(RecordTexts, LoginField8) == RecordTexts::kFirstText + 6);
static_assert(offsetof(RecordTexts, LoginField9) == RecordTexts::kFirstText + 7);
static_assert(offsetof(RecordTexts, LoginField10) == RecordTexts::kFirstText + 8);
static_assert(offsetof(RecordTexts, LoginField13) == RecordTexts::kFirstText + 9);
static_assert(offsetof(RecordTexts, LoginField14) == RecordTexts::kFirstText + 10);
static_assert(offsetof(RecordTexts, PeerIP) == RecordTexts::kFirstText + 11);
// Pointer 8, capacity 2 and twelve lengths make 22 bytes, padded to 24 for the pointer's
// alignment.
static_assert(sizeof(RecordTexts) == 24);

namespace {
constexpr std::size_t kStep = kRecordTextsStep;  // users/tuning.h
}  // namespace

RecordTexts::~RecordTexts() { SlabFree(packedBytes_.value, packedCapacity_.value); }

// The view points into the shared block, so a later SetText on any field of the record can shift
// or free what it shows.
std::string_view RecordTexts::Text(std::size_t index) const {
  std::size_t offset = 0;
  for (std::size_t k = 0; k < index; ++k) offset += TextSize(k);
  return {packedBytes_.value + offset, TextSize(index)};
}

void RecordTexts::SetText(std::size_t index, std::string_view text, uint8_t& size) {
  std::size_t offset = 0;
  for (std::size_t k = 0; k < index; ++k) offset += TextSize(k);
  std::size_t total = offset;
  for (std::size_t k = index; k < kTexts; ++k) total += TextSize(k);
  const std::size_t old = size;
  // With lengths 5, 3, 4 and text 1 becoming 6 bytes: offset 5, total 12, tail 4, needed 15.
  const std::size_t tail = total - offset - old;
  const std::size_t needed = total - old + text.size();
  if (needed == 0) {
    SlabFree(packedBytes_.value, packedCapacity_.value);
    packedBytes_.value = nullptr;
    packedCapacity_.value = 0;
  } else if (needed <= packedCapacity_.value && needed + 2 * kStep > packedCapacity_.value) {
    // In place: text may be part of this buffer (another field of the record), so move it to a
    // copy first when the tail has to shift under it.
    char* bytes = packedBytes_.value;
    const bool inside = text.data() >= bytes && text.data() < bytes + packedCapacity_.value;
    if (inside && text.size() != old) {
      const std::string copy(text);
      std::memmove(bytes + offset + copy.size(), bytes + offset + old, tail);
      std::memcpy(bytes + offset, copy.data(), copy.size());
    } else {
      // With equal sizes the tail stays put, so text from this buffer is still intact; memmove
      // allows the overlap.
      std::memmove(bytes + offset + text.size(), bytes + offset + old, tail);
      if (!text.empty()) std::memmove(bytes + offset, text.data(), text.size());
    }
  } else {
    // Rounded up to whole steps: kStep + 1 bytes take two. A shrink also lands here once two steps
    // or more would be spare.
    const std::size_t capacity = (needed + kStep - 1) / kStep * kStep;
    auto* bytes = static_cast<char*>(SlabAllocate(capacity));
    if (offset > 0) std::memcpy(bytes, packedBytes_.value, offset);
    if (!text.empty()) std::memcpy(bytes + offset, text.data(), text.size());
    if (tail > 0) std::memcpy(bytes + offset + text.size(), packedBytes_.value + offset + old, tail);
    // Freed only after the copies, since text may lie in the old block.
    SlabFree(packedBytes_.value, packedCapacity_.value);
    packedBytes_.value = bytes;
    packedCapacity_.value = static_cast<uint16_t>(capacity);
  }
  size = static_cast<uint8_t>(text.size());
}

}  // namespace korvane
