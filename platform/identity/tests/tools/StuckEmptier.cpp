// Stands in for the folder emptier where a test needs one that never ends by
// itself (as one its user stopped): it waits until it is killed.
#include <unistd.h>

int main()
{
    for (;;) ::pause();
}
