#include "support/PictureTurn.h"

#include <cstdlib>

namespace {

constexpr int32_t kOne = 1 << 16;  // 1.0 in 16.16

// -1, 0 or 1 for a coefficient in 16.16; values near 0 count as 0.
int Sign(int32_t value) {
  if (std::abs(value) < kOne / 2) return 0;
  return value < 0 ? -1 : 1;
}

}  // namespace

std::optional<PictureTurn> PictureTurn::FromDisplayMatrix(const int32_t matrix[9]) {
  const PictureTurn turn{Sign(matrix[0]), Sign(matrix[1]), Sign(matrix[3]), Sign(matrix[4])};
  // One coefficient in each row and each column: a permutation with signs.
  const bool straight = turn.a != 0 && turn.d != 0 && turn.b == 0 && turn.c == 0;
  const bool crossed = turn.a == 0 && turn.d == 0 && turn.b != 0 && turn.c != 0;
  if (!straight && !crossed) return std::nullopt;
  return turn;
}

std::array<int32_t, 9> PictureTurn::DisplayMatrix() const {
  return {a * kOne, b * kOne, 0, c * kOne, d * kOne, 0, 0, 0, 1 << 30};
}
