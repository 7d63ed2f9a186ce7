// The window tests' WebDriver client, built into this program as well.
#include "../e2e_window/webdriver.cpp"
