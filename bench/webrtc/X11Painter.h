#pragma once

// The benchmark's screen when it measures real capture: a child process that paints the
// ScreenPainter picture onto the root window of $DISPLAY at a fixed rate, through MIT-SHM, with
// the wall clock stamped as it hands each frame to the X server. Run as its own process so its
// CPU time is not counted as the host's. Returns the process exit status.
int runX11Painter(int width, int height, int fps, int scrollRows);
