// The actions run after a token insertion was recorded and announced.
#pragma once

namespace kx {

// 1 when the actions ran.
int RunInsertActions();

} // namespace kx
