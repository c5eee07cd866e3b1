// zolv-desktop: the application with its window.
//   --automation   let a WebDriver client (WebKitWebDriver) drive the window (tests)
#include "run.hpp"

int main(int argc, char** argv) { return zolv_desktop_lib::run(argc, argv); }
