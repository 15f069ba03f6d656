from tovik._cli import main

main()
