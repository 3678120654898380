// Shared by the filter's unit tests: each test runs in a fresh temporary
// working directory (the program reads and writes its files there).
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "lib.h"
#include "sini.h"
#include "vl_velto.h"

class FilterDir : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/vl_filter_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    ASSERT_EQ(getcwd(old_, sizeof old_), old_);
    ASSERT_EQ(chdir(dir_.c_str()), 0);
  }
  void TearDown() override {
    (void)chdir(old_);
    std::string cmd = "rm -rf '" + dir_ + "'";
    (void)system(cmd.c_str());
  }
  static void write(const std::string &name, const std::string &text) {
    std::ofstream f(name, std::ios::binary);
    f << text;
  }
  static std::string read(const std::string &name) {
    std::ifstream f(name, std::ios::binary);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
  }
  static bool exists(const std::string &name) {
    struct stat st;
    return lstat(name.c_str(), &st) == 0;
  }
  // Loads text as the program's own settings file.
  static void settings(const std::string &text) {
    write("vl_velto.ini", text);
    ini_init();
  }
  std::string path(const std::string &name) const { return dir_ + "/" + name; }

  std::string dir_;
  char old_[1000];
};
