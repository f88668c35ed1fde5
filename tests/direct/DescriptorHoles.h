// SPDX-License-Identifier: Apache-2.0
// Copyright the libkivc authors

// Steers which numbers the next descriptors of this process get.
#pragma once

#include <string>
#include <vector>

namespace kivtest {

// Keeps a few descriptor numbers taken until open() frees them as holes and
// takes every other free number below the largest hole: the next descriptors
// the process gets then have the holes' numbers, lowest first.
class DescriptorHoles {
public:
    explicit DescriptorHoles(std::vector<int> holes);
    ~DescriptorHoles();
    DescriptorHoles(const DescriptorHoles&) = delete;
    DescriptorHoles& operator=(const DescriptorHoles&) = delete;

    // False when a hole was not free to be kept, or a filler failed.
    bool ok() const { return mOk; }
    void open();

private:
    bool take(int fd);

    std::vector<int> mHoles;
    std::vector<int> mTaken;
    int mSource = -1;  // what the taken numbers refer to, above the holes
    bool mOk = true;
};

bool isOpenDescriptor(int fd);
// The number the next open() would get.
int lowestFreeDescriptor();

// What arrives on `fd` until `expected` bytes came, the stream ended or the
// deadline passed.
std::string readUpTo(int fd, size_t expected);

}  // namespace kivtest
