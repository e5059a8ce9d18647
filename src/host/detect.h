// Board detection and reconnection; called by the exports alone.
#pragma once

// Finds and sets up the first supported board; true when one was found.
bool detect_board();
