#pragma once
// Parameters of the duck's drawing operations, usable as cache keys. Qt-free.

// The two frames of the walking duck: which foot is forward.
enum class WalkPhase { leftForward, rightForward };

enum class DuckEyes { open, closed, blink };
