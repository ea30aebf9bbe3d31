// A program that does nothing: the floor for any process's start-up.
int main() { return 0; }
