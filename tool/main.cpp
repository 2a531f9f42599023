// Tunmark: the VDM service's configurator. Start it in the install directory, where
// VDMConfig.xml lives.

#include <QApplication>

#include "TunmarkApp.h"

int main(int argc, char** argv) {
    QApplication application(argc, argv);
    CTunmarkApp theApp;
    theApp.InitInstance();
    return theApp.ExitInstance();
}
