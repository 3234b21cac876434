// Linked with one folder's library whole and the folders below it: it
// builds only when nothing in that folder calls into a folder above.
int main() { return 0; }
