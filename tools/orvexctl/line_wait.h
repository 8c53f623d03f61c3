#pragma once
#include <chrono>

class CCommCOM;

// Returns when the line may hold received bytes, or after at most `most`.
void WaitForLine(CCommCOM& port, std::chrono::steady_clock::duration most);
