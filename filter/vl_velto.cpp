// Start-up stub: the filter program lands with its own issue.
#include <cstdio>

int main()
{
    std::fprintf(stderr, "vl_velto: the filter is not built yet\n");
    return 1;
}
