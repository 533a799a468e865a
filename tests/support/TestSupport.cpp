// Shared fixtures of the test programs live in this folder.
