// The texts of a user record, kept compact: there is one record per user online and per offline
// entry, and each held thirteen strings of 32 bytes (plus a heap block for any text over 15
// bytes). Now the texts of a record share one heap block, and each field costs a byte of length.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>

namespace korvane {

class RecordTexts;

// Text number I of a record, of at most N bytes; longer texts are cut silently when stored (as
// FixedText). It holds only its length: the bytes are in its RecordTexts' packed buffer, which it
// finds from its own address (the fields lie one byte apart, from RecordTexts::kFirstText on).
template <std::size_t I, std::size_t N>
class PackedText {
 public:
  static constexpr std::size_t kCapacity = N;
  static_assert(N <= 255, "the length is kept in a byte");

  PackedText() = default;
  PackedText(const PackedText&) = delete;
  PackedText& operator=(const PackedText&) = delete;
  PackedText& operator=(std::string_view text) {
    Assign(text);
    return *this;
  }
  void Assign(std::string_view text);
  std::string_view view() const;
  std::string str() const { return std::string(view()); }
  bool empty() const { return size() == 0; }
  std::size_t size() const;
  void clear() { Assign({}); }
  friend bool operator==(const PackedText& a, std::string_view b) { return a.view() == b; }

 private:
  friend class RecordTexts;
  const RecordTexts& Owner() const;
  RecordTexts& Owner();
  uint8_t size_ = 0;
};

// Standard layout, so the fields' offsets are known (checked below). Not thread-safe: the record's
// rules apply (one writer, under the users-table lock).
class RecordTexts {
  // Members of their own, so that every data member of RecordTexts is public alike (as standard
  // layout requires) while only RecordTexts reaches their value.
  class Bytes {
    friend class RecordTexts;
    char* value = nullptr;  // the texts in field order, without separators
  };
  class Capacity {
    friend class RecordTexts;
    uint16_t value = 0;
  };

 public:
  static constexpr std::size_t kTexts = 12;
  static constexpr std::size_t kFirstText = 10;  // the offset of StatusMessage

  RecordTexts() = default;
  RecordTexts(const RecordTexts&) = delete;
  RecordTexts& operator=(const RecordTexts&) = delete;
  ~RecordTexts();

  Bytes packedBytes_;
  Capacity packedCapacity_;
  PackedText<0, 255> StatusMessage;
  PackedText<1, 20> LoginField1;
  PackedText<2, 40> LoginField2;
  PackedText<3, 40> LoginField3;
  PackedText<4, 20> LoginField4;
  PackedText<5, 25> ClientId;
  PackedText<6, 100> LoginField8;
  PackedText<7, 40> LoginField9;
  PackedText<8, 40> LoginField10;
  PackedText<9, 40> LoginField13;
  PackedText<10, 40> LoginField14;
  PackedText<11, 16> PeerIP;

 private:
  template <std::size_t, std::size_t>
  friend class PackedText;
  // The length of text number index: the byte of its field.
  std::size_t TextSize(std::size_t index) const {
    return reinterpret_cast<const unsigned char*>(this)[kFirstText + index];
  }
  std::string_view Text(std::size_t index) const;
  // Stores text (already cut to the field's capacity) as text number index.
  void SetText(std::size_t index, std::string_view text, uint8_t& size);
};

// A text of at most N bytes held in place (the nick: short, and read on every look-up).
template <std::size_t N>
class InlineText {
 public:
  static_assert(N <= 255, "the length is kept in a byte");
  void Assign(std::string_view text) {
    text = text.substr(0, N);
    text.copy(bytes_, text.size());
    size_ = static_cast<uint8_t>(text.size());
  }
  std::string str() const { return std::string(view()); }
  std::string_view view() const { return {bytes_, size_}; }
  bool empty() const { return size_ == 0; }
  std::size_t size() const { return size_; }

 private:
  char bytes_[N] = {};
  uint8_t size_ = 0;
};

template <std::size_t I, std::size_t N>
const RecordTexts& PackedText<I, N>::Owner() const {
  static_assert(std::is_standard_layout_v<RecordTexts>);
  // The fields lie in their order from kFirstText on (checked in record_texts.cpp).
  return *reinterpret_cast<const RecordTexts*>(reinterpret_cast<const char*>(this) -
                                               RecordTexts::kFirstText - I);
}

template <std::size_t I, std::size_t N>
RecordTexts& PackedText<I, N>::Owner() {
  return *reinterpret_cast<RecordTexts*>(reinterpret_cast<char*>(this) - RecordTexts::kFirstText -
                                         I);
}

template <std::size_t I, std::size_t N>
void PackedText<I, N>::Assign(std::string_view text) {
  Owner().SetText(I, text.substr(0, N), size_);
}

template <std::size_t I, std::size_t N>
std::string_view PackedText<I, N>::view() const {
  return Owner().Text(I);
}

template <std::size_t I, std::size_t N>
std::size_t PackedText<I, N>::size() const {
  return size_;
}

}  // namespace korvane
