#include "app/Application.h"

int main(int argc, char** argv)
{
    return parlen::runApplication(argc, argv);
}
