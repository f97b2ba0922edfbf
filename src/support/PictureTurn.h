// How a stream's pictures are to be turned for display: a quarter turn, a half turn, a
// mirror or a combination, as a display matrix says it (the 3x3 matrix of MP4's track
// header, FFmpeg's AV_PKT_DATA_DISPLAYMATRIX). A stored pixel at (x, y) is shown at
// (a x + c y, b x + d y), moved back into the picture; each of a, b, c, d is -1, 0 or 1.
#pragma once

#include <array>
#include <cstdint>
#include <optional>

struct PictureTurn {
  int a = 1;
  int b = 0;
  int c = 0;
  int d = 1;

  bool operator==(const PictureTurn&) const = default;
  bool IsIdentity() const { return *this == PictureTurn{}; }
  // True when the shown picture is the stored one's height wide.
  bool SwapsSides() const { return a == 0; }

  // The turn a display matrix describes; nullopt for a matrix that is not a multiple of
  // a quarter turn with or without a mirror (a matrix that also scales counts as its
  // turn: only the signs matter).
  static std::optional<PictureTurn> FromDisplayMatrix(const int32_t matrix[9]);
  // The display matrix of this turn, without translation (16.16 fixed point, w = 1.0).
  std::array<int32_t, 9> DisplayMatrix() const;
};
