#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

// The recording stand-in's log for one test case: named after the case,
// since ctest runs the cases at once, and gone before and after it.
class recording_log {
public:
    explicit recording_log(std::string const& name)
        : path_(testing::TempDir() + "recording-hidapi-" + name + ".log")
    {
        std::remove(path_.c_str());
    }
    ~recording_log() { std::remove(path_.c_str()); }
    recording_log(recording_log const&) = delete;
    recording_log& operator=(recording_log const&) = delete;

    // The environment entry that points the stand-in here.
    std::string env() const { return "RECORDING_HIDAPI_LOG=" + path_; }

    // The calls recorded so far, one per line.
    std::vector<std::string> calls() const
    {
        std::ifstream log(path_);
        std::vector<std::string> lines;
        for (std::string line; std::getline(log, line);) {
            lines.push_back(line);
        }
        return lines;
    }

private:
    std::string path_;
};
