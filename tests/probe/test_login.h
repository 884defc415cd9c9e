// The login the probe tests give both their servers and their modules.
#pragma once

namespace mailgauge::probe {

inline constexpr char kUser[] = "probe-user";
inline constexpr char kPassword[] = "s3cret";

}  // namespace mailgauge::probe
