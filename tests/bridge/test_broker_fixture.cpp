// The CTest fixture's broker: "start DIR" runs mosquitto on a free loopback port with a
// generated configuration, detached, and writes DIR/port once it listens; "stop DIR" ends it.

#include "bridge_test_support.h"

#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>
#include <sys/stat.h>
#include <thread>

int main(int argc, char** argv)
{
    if (argc != 3 || (std::strcmp(argv[1], "start") != 0 && std::strcmp(argv[1], "stop") != 0)) {
        std::fprintf(stderr, "usage: %s start|stop DIR\n", argv[0]);
        return 2;
    }
    const std::string strDir = argv[2];
    const std::string strPidFile = strDir + "/mosquitto.pid";
    if (std::strcmp(argv[1], "stop") == 0) {
        const pid_t pid = std::atoi(ReadTextFile(strPidFile).c_str());
        if (pid <= 0 || ::kill(pid, SIGTERM) != 0)
            return 1;
        for (int i = 0; i < 1000 && ::kill(pid, 0) == 0; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        return ::kill(pid, 0) == 0 ? 1 : 0;
    }

    ::mkdir(strDir.c_str(), 0755);
    std::remove((strDir + "/port").c_str());
    // A port found free can be taken before mosquitto binds it; another one is tried then.
    for (int nTry = 0; nTry < 5; ++nTry) {
        const int nPort = FreeLoopbackPort();
        WriteTextFile(strDir + "/mosquitto.conf", BrokerConfigText(nPort, "allow_anonymous true\n"));
        // Outlives this program, in a session of its own, until "stop".
        const pid_t pid = ::fork();
        if (pid == 0) {
            ::setsid();
            const int fd = ::open((strDir + "/mosquitto.log").c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
            ::dup2(fd, 1);
            ::dup2(fd, 2);
            ::execl(MOSQUITTO_BIN, MOSQUITTO_BIN, "-c", (strDir + "/mosquitto.conf").c_str(), static_cast<char*>(nullptr));
            ::_exit(127);
        }
        if (pid > 0 && WaitForListener(nPort, std::chrono::seconds(10))) {
            WriteTextFile(strPidFile, std::to_string(pid));
            WriteTextFile(strDir + "/port", std::to_string(nPort));
            return 0;
        }
        if (pid > 0)
            ::kill(pid, SIGKILL);
    }
    std::fprintf(stderr, "mosquitto did not start: %s\n", ReadTextFile(strDir + "/mosquitto.log").c_str());
    return 1;
}
