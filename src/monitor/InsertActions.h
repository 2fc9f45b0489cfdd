// The actions run after a token insertion was recorded and announced: the
// companion program and the first web address, each behind its feature switch.
#pragma once

namespace kx {

// Starts the companion program (switch 20010008) and opens the first web address
// (switch 20010000); failures are silent. Returns 1.
int RunInsertActions();

} // namespace kx
