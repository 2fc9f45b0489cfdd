// The icons drawn for the program, by resource id: 174 token, 141 certificate,
// 139 PIN. An unknown id gives a null icon.
#pragma once

#include <QIcon>

#include <cstdint>

namespace kx {

inline constexpr uint32_t kIconToken = 174;
inline constexpr uint32_t kIconCertificate = 141;
inline constexpr uint32_t kIconPin = 139;

QIcon ProgramIcon(uint32_t id);

} // namespace kx
