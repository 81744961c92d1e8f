// A stand-in for a setup program that carries a version resource (versioned_setup.rc,
// versioned_setup_text.rc), as the application's own setup program does: the updater reads that
// version before it starts an installer. It is never run.
int main() {
  return 0;
}
